// The tools of the surfaces terminal and attachments, which the program runs
// itself instead of forwarding them to the interface. start_mcp_server
// builds one handler per run over the run's host objects; stop ends what it
// still holds (pending approvals) before dropping it.
//
// make_native_tool_handler() is defined by the terminal and media tools;
// until they exist, native_tool_handler_unfilled.cpp gives a handler that
// answers every call with a failure without a code, which dispatch reports
// as not_ready.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

class RemoteCommandRunner;
class ApprovalNotifier;
class AuditWriter;
class TerminalConnectionsHook;

struct NativeToolFailure {
    std::optional<std::string> code;  // none: dispatch answers not_ready
    std::string message;
};
using NativeToolAnswer = std::variant<Json, NativeToolFailure>;

class NativeToolHandler {
public:
    virtual ~NativeToolHandler() = default;
    // `name` begins with "media_" for the media upload, else a terminal
    // tool. Runs on the request's strand; blocking work goes to the
    // blocking pool.
    virtual boost::asio::awaitable<NativeToolAnswer> call(std::string name, Json arguments) = 0;
    // The server stops: cancels pending approvals and refuses what follows.
    virtual void stop() = 0;
};

// What one server run hands to the native tools. Each object holds only the
// application handle; `port` is the run's listener port.
struct NativeToolHost {
    lib::App* app = nullptr;
    std::shared_ptr<RemoteCommandRunner> runner;
    std::shared_ptr<ApprovalNotifier> notifier;
    std::shared_ptr<AuditWriter> audit;
    std::shared_ptr<TerminalConnectionsHook> connections;
    std::uint16_t port = 0;
};

std::shared_ptr<NativeToolHandler> make_native_tool_handler(const NativeToolHost& host);

}  // namespace zolvet::mcp
