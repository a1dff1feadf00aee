// The capture of one agent command's output in an agent terminal: the shell
// prints a start mark before the command's output and an end mark with the
// exit status after it; the capture keeps what lies between them. The
// terminal guard brings its own capture; until then (and in tests) the
// reader takes one through a replaceable factory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::ssh {

inline constexpr std::size_t kCaptureLimit = 262'144;

struct CapturedCommand {
    std::string output;  // text, invalid UTF-8 replaced
    std::int32_t exit_code = -1;
};

class PtyCapture {
public:
    virtual ~PtyCapture() = default;
    // The bytes just read; answers the result once the end mark and the
    // status have arrived, nothing while the command runs.
    virtual std::optional<CapturedCommand> feed(std::string_view bytes) = 0;
    // What was captured so far, with `exit_code` (an overrun command).
    virtual CapturedCommand finish(std::int32_t exit_code) = 0;
};

using PtyCaptureFactory =
    std::function<std::unique_ptr<PtyCapture>(std::string start_mark, std::string end_mark, std::size_t limit)>;

std::unique_ptr<PtyCapture> make_pty_capture(std::string start_mark, std::string end_mark, std::size_t limit);
// Tests swap the capture; an empty function restores the marker reader.
void set_pty_capture_factory(PtyCaptureFactory factory);

// The marker reader: output between `start_mark` and `end_mark` (at most
// `limit` bytes kept), then a signed decimal status closed by BEL.
class MarkerPtyCapture final : public PtyCapture {
public:
    MarkerPtyCapture(std::string start_mark, std::string end_mark, std::size_t limit);
    std::optional<CapturedCommand> feed(std::string_view bytes) override;
    CapturedCommand finish(std::int32_t exit_code) override;

private:
    enum class Stage { Start, Output, Status, Done };
    Stage stage_ = Stage::Start;
    std::string start_;
    std::string end_;
    std::size_t limit_;
    std::string window_;  // bytes not yet known to be outside a mark
    std::string output_;
    std::string status_;
};

// The text written to the shell for an agent command: prints the start
// mark, runs `command` in a group, prints the end mark with its status.
std::string wrap_agent_command(std::string_view command, std::string_view marker);
std::string capture_start_mark(std::string_view marker);
std::string capture_end_mark(std::string_view marker);

}  // namespace zolvet::ssh
