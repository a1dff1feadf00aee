// The capture of one agent command's output in an agent terminal: the shell
// prints a start mark before the command's output and an end mark with the
// exit status after it; the capture keeps what lies between them. The
// terminal guard of the MCP server supplies the capture (it also frames the
// command it reads) through a factory installed at start-up; without one,
// agent commands are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::ssh {

struct CapturedCommand {
    std::string output;  // text, invalid UTF-8 replaced
    std::int32_t exit_code = -1;
};

class PtyCapture {
public:
    virtual ~PtyCapture() = default;
    // The text to write to the shell for `command`, framed in the marks this
    // capture watches for.
    virtual std::string wrap(std::string_view command) const = 0;
    // The bytes just read; answers the result once the command has ended,
    // nothing while it runs.
    virtual std::optional<CapturedCommand> feed(std::string_view bytes) = 0;
    // What was captured so far, with `exit_code` (an overrun command).
    virtual CapturedCommand finish(std::int32_t exit_code) = 0;
};

// `marker`: the run's token, 32 lower-case hex digits.
using PtyCaptureFactory = std::function<std::unique_ptr<PtyCapture>(std::string_view marker)>;

// nullptr when no factory is installed.
std::unique_ptr<PtyCapture> make_pty_capture(std::string_view marker);
void set_pty_capture_factory(PtyCaptureFactory factory);

}  // namespace zolvet::ssh
