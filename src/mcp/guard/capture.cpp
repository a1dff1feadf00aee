#include "mcp/guard/capture.h"

#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace zolvet::mcp::guard {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
// A shell's status is at most 11 characters; a remote that sends more than
// this after the end mark without BEL is not a shell reporting a status,
// and holding its bytes back would let it grow the buffer without end.
constexpr std::size_t kStatusWindow = 64;
// The width of each typed line of an encoded command, far below the 4,095
// bytes a terminal in canonical mode keeps of a line.
constexpr std::size_t kCommandLineWidth = 76;

std::int32_t read_status(std::string_view text) {
    text = trim_white_space(text);
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return -1;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return -1;
    return value;
}

}  // namespace

std::string wrap_agent_command(std::string_view command, std::string_view token) {
    // The prompt carries the run's token from here on, so only the shell's
    // own prompt after this line (an interrupt) counts as one, never a
    // prompt mark in what the command prints. The token must stay out of the
    // environment `env` or a nested shell prints: the unset drops an export
    // PS1 came with (bash; dash keeps it, so the agent shell never exports it).
    //
    // The approved command never reaches the terminal as keystrokes: a
    // terminal in canonical mode keeps 4,095 bytes of a line and drops the
    // rest, and a line editor completes a tab, expands `!` and binds escape
    // sequences. It travels as Base64 in lines of 76 characters (none of
    // which a terminal or a line editor acts on) through a here-document the
    // shell decodes, then the shell prints it for the tab and runs it with
    // eval, so it parses exactly the approved bytes. `command` keeps a syntax
    // error in it from ending the whole typed line (dash would drop the end
    // mark and show its prompt, read as an interrupt): it answers 2, as the
    // background's `sh -c` does. The marks come after the typed lines, so
    // their echo is never taken as output.
    const std::string delimiter = "ZOLVET_" + std::string(token);
    std::string out = "unset PS1; PS1=\"$(printf '\\033]133;A;%s\\007' '";
    out += token;
    out += "')zolvet$ \"; zolvet_run=$(base64 -d <<'";
    out += delimiter;
    out += "'\n";
    const std::string encoded = encode_base64(command);
    for (std::size_t at = 0; at < encoded.size(); at += kCommandLineWidth) {
        out.append(encoded, at, kCommandLineWidth);
        out += '\n';
    }
    out += delimiter;
    // A shell without base64 runs nothing and reports 127, never an empty
    // command's 0.
    out += "\n); zolvet_decoded=$?; printf '%s\\n' \"$zolvet_run\"; printf '\\033]7771;A;%s\\007' '";
    out += token;
    out += "'; if [ \"$zolvet_decoded\" -eq 0 ]; then command eval \"$zolvet_run\"; else "
           "echo 'the command could not be decoded on this server (base64 -d failed)' >&2; (exit 127); fi; "
           "printf '\\033]7771;Z;%s;%d\\007' '";
    out += token;
    out += "' \"$?\"\n";
    return out;
}

AgentPtyCapture::AgentPtyCapture(std::string_view token, std::size_t limit)
    : token_(token),
      start_mark_("\x1b]7771;A;" + std::string(token) + "\x07"),
      end_mark_("\x1b]7771;Z;" + std::string(token) + ";"),
      prompt_mark_("\x1b]133;A;" + std::string(token) + "\x07"),
      keep_(std::max({start_mark_.size(), end_mark_.size(), prompt_mark_.size()}) - 1),
      limit_(limit) {}

std::string AgentPtyCapture::wrap(std::string_view command) const { return wrap_agent_command(command, token_); }

std::optional<ssh::CapturedCommand> AgentPtyCapture::feed(std::string_view chunk) {
    if (result_) return std::nullopt;
    pending_.append(chunk);
    if (!started_) {
        std::size_t at = pending_.find(start_mark_);
        if (at == std::string::npos) {
            if (pending_.size() > keep_) pending_.erase(0, pending_.size() - keep_);
            return std::nullopt;
        }
        pending_.erase(0, at + start_mark_.size());
        started_ = true;
    }
    std::size_t end = pending_.find(end_mark_);
    std::size_t prompt = pending_.find(prompt_mark_);
    if (prompt != std::string::npos && (end == std::string::npos || prompt < end)) {
        append_clean_output(std::string_view(pending_).substr(0, prompt));
        return complete(130);
    }
    if (end != std::string::npos) {
        std::size_t status_at = end + end_mark_.size();
        std::size_t bel = pending_.find(kBel, status_at);
        if (bel != std::string::npos) {
            std::int32_t status = read_status(std::string_view(pending_).substr(status_at, bel - status_at));
            append_clean_output(std::string_view(pending_).substr(0, end));
            return complete(status);
        }
        append_clean_output(std::string_view(pending_).substr(0, end));
        if (pending_.size() - status_at > kStatusWindow) return complete(-1);
        pending_.erase(0, end);
        return std::nullopt;
    }
    if (pending_.size() > keep_) {
        std::size_t take = pending_.size() - keep_;
        append_clean_output(std::string_view(pending_).substr(0, take));
        pending_.erase(0, take);
    }
    return std::nullopt;
}

ssh::CapturedCommand AgentPtyCapture::finish(std::int32_t exit_code) {
    if (result_) return *result_;
    append_clean_output(pending_);
    return complete(exit_code);
}

void AgentPtyCapture::append_clean_output(std::string_view bytes) {
    // Each call cleans its own bytes: a sequence split between two calls is
    // not joined (the held-back tail makes that rare).
    std::string clean;
    clean.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char c = bytes[i];
        if (c == '\r') {
            ++i;
            continue;
        }
        if (c != kEsc) {
            clean.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= bytes.size()) break;
        char kind = bytes[i + 1];
        if (kind == ']') {
            // An operating-system command ends at BEL or at ESC "\".
            std::size_t j = i + 2;
            while (j < bytes.size() && bytes[j] != kBel && !(bytes[j] == kEsc && j + 1 < bytes.size() && bytes[j + 1] == '\\')) {
                ++j;
            }
            if (j >= bytes.size()) break;
            i = bytes[j] == kBel ? j + 1 : j + 2;
        } else if (kind == '[') {
            std::size_t j = i + 2;
            while (j < bytes.size() && !(static_cast<unsigned char>(bytes[j]) >= 0x40 && static_cast<unsigned char>(bytes[j]) <= 0x7E)) ++j;
            if (j >= bytes.size()) break;
            i = j + 1;
        } else {
            i += 2;
        }
    }
    if (output_.size() >= limit_) return;
    output_.append(clean, 0, std::min(clean.size(), limit_ - output_.size()));
}

ssh::CapturedCommand AgentPtyCapture::complete(std::int32_t exit_code) {
    result_ = ssh::CapturedCommand{utf8_lossy(output_), exit_code};
    pending_.clear();
    return *result_;
}

std::unique_ptr<AgentPtyCapture> new_pty_capture(std::string_view token) {
    return std::make_unique<AgentPtyCapture>(token);
}

void install_agent_pty_capture() {
    ssh::set_pty_capture_factory(
        [](std::string_view token) -> std::unique_ptr<ssh::PtyCapture> { return new_pty_capture(token); });
}

}  // namespace zolvet::mcp::guard
