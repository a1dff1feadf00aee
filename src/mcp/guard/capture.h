// The output capture of an agent command typed into an agent terminal. The
// command is wrapped so that the remote shell prints a start mark before its
// output and an end mark with its exit status after it, both carrying a
// per-run token; the capture watches the terminal's bytes for them, keeps
// what lies between (control sequences removed, at most 262,144 bytes) and
// reads the status. The wrapped line first gives the shell's prompt a mark
// with the same token: that mark before the end mark means the command line
// was abandoned (an interrupt): status 130. A bare prompt mark in the
// command's own output (a recorded session, a nested shell) is output.
//
// Pure data work: the agent terminal's reader owns one capture per run,
// feeds it what it reads and never shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/term/pty_capture.h"

namespace zolvet::mcp::guard {

inline constexpr std::size_t kCaptureOutputLimit = 262'144;
// The text written to the shell: sets the prompt to begin with
// ESC "]133;A;<token>" BEL, hands `command` over as Base64 lines of a
// here-document the shell decodes, prints it, prints the start mark, runs it
// with eval, prints the end mark and "$?" closed by BEL. Every typed line is
// short and holds no byte a line editor acts on. `token` is 32 lower-case hex
// digits and sits inside single quotes.
std::string wrap_agent_command(std::string_view command, std::string_view token);

class AgentPtyCapture final : public ssh::PtyCapture {
public:
    explicit AgentPtyCapture(std::string_view token, std::size_t limit = kCaptureOutputLimit);

    std::string wrap(std::string_view command) const override;
    // The result when this chunk completes the capture; nothing before, and
    // nothing for every chunk after the result.
    std::optional<ssh::CapturedCommand> feed(std::string_view chunk) override;
    // The stored result, or what was gathered so far with `exit_code`.
    ssh::CapturedCommand finish(std::int32_t exit_code) override;

private:
    void append_clean_output(std::string_view bytes);
    ssh::CapturedCommand complete(std::int32_t exit_code);

    std::string token_;
    std::string start_mark_;
    std::string end_mark_;
    std::string prompt_mark_;
    std::size_t keep_;  // raw bytes held back while a mark may still be arriving
    std::size_t limit_;
    std::string pending_;  // raw output not yet classified
    std::string output_;   // cleaned output, at most limit_ bytes
    std::optional<ssh::CapturedCommand> result_;
    bool started_ = false;
};

std::unique_ptr<AgentPtyCapture> new_pty_capture(std::string_view token);

// Makes the agent terminals read their commands through this capture.
// Called once at start-up (and by tests that drive agent terminals).
void install_agent_pty_capture();

}  // namespace zolvet::mcp::guard
