// The bridge's standard output: one JSON text per line, each line written
// whole under one mutex, so the message loop and the relay threads never
// interleave. Shared by reference count between the loop and every relay
// thread; any thread may write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp_bridge {

class OutputWriter {
public:
    explicit OutputWriter(int fd) : fd_(fd) {}
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Writes the text and one line feed in one go; false when the write
    // failed or the writer is closed.
    bool write_line(std::string_view text);
    // Nothing is written after this (the program is ending; relay threads
    // still running write nothing more).
    void close();

private:
    std::mutex mu_;  // guards fd_'s writes and closed_
    int fd_;
    bool closed_ = false;
};

bool write_message_line(OutputWriter& out, std::string_view text);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
std::string jsonrpc_error_line(const Json& id, std::int32_t code, std::string_view message);

// Every CR and every LF replaced by one blank; nothing else changes.
std::string flatten_to_line(std::string_view text);

}  // namespace zolvet::mcp_bridge
