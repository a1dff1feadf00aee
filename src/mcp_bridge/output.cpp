/*
 * Writes finished lines to the output descriptor and builds the JSON-RPC error text that can go
 * into them. Callers must pass text without line feeds, which flatten_to_line ensures, because
 * write_line adds only the final one.
 */
#include "mcp_bridge/output.h"

#include <unistd.h>

#include <cerrno>

namespace zolvet::mcp_bridge {

bool OutputWriter::write_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    std::size_t done = 0;
    // write() may take only part of the line; the lock is held until the rest has followed.
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void OutputWriter::close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
}

bool write_message_line(OutputWriter& out, std::string_view text) { return out.write_line(text); }

std::string jsonrpc_error_line(const Json& id, std::int32_t code, std::string_view message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    Json line = Json::object();
    line["jsonrpc"] = "2.0";
    line["id"] = id;
    line["error"] = std::move(error);
    return to_compact(line);
}

std::string flatten_to_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // One byte replaces one byte, so the length stays the same and CR LF becomes two blanks.
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

}  // namespace zolvet::mcp_bridge
