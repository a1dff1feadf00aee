// Helpers for the server's tests: running a coroutine to its end from a
// test thread, an application signed in to an account whose MCP settings
// the test plants, and a plain HTTP exchange over a loopback socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/emitter.h"
#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "mcp/lifecycle.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"
#include "support/test_support.h"
#include "terminal/commands.h"

namespace zolvet::mcp::test {

// Runs `task` on a strand of the runtime and waits (bounded) for its end;
// its exception is rethrown here.
template <class T>
T run_task(Runtime& runtime, boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn_coroutine([](boost::asio::awaitable<T> t, std::shared_ptr<std::promise<T>> out) -> boost::asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                out->set_value();
            } else {
                out->set_value(co_await std::move(t));
            }
        } catch (...) {
            out->set_exception(std::current_exception());
        }
    }(std::move(task), promise));
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not end");
    return future.get();
}

// Events as they were emitted, for tests that look at them.
class RecordingEmitter final : public Emitter {
public:
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard<std::mutex> lock(mu_);
        events_.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

inline const std::string kTokenHash(64, 'a');

// Signed in as "u1" (or signed out) with McpState and the terminals' state
// registered.
struct ServerApp {
    zolvet::test::TempDir dir;
    RecordingEmitter emitter;
    Runtime runtime{RuntimeOptions{4, 4, 2}};
    lib::App app{runtime, emitter, lib::AppPaths{dir.path() / "data", dir.path() / "config", dir.path() / "cache"}};
    std::shared_ptr<McpState> state = std::make_shared<McpState>();

    explicit ServerApp(std::optional<std::string> account = std::string("u1")) {
        terminal::register_terminal_state(app);
        app.states().manage(state);
        if (account) {
            auto folder = dir.path() / "data" / "users" / *account;
            std::filesystem::create_directories(folder);
            auto db_path = folder / "zolvet.db";
            app.states().manage(
                std::make_shared<sync::SyncDb>(sync::SyncDbState{db_path, account, sync::open_sync_connection(db_path)}));
            account_ = *account;
        }
    }
    ~ServerApp() {
        stop_mcp_server_at_exit(app);
        runtime.close_calls();
        runtime.shutdown();
    }

    std::filesystem::path settings_file() const {
        return dir.path() / "data" / "users" / account_ / "mcp" / "settings.json";
    }
    void plant_settings(const std::string& json) const {
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file(), std::ios::binary) << json;
    }
    // Enabled, with a token, on `port` (0: the system picks one).
    void plant_server_settings(std::uint16_t port, bool enabled = true, const std::string& extra = "") const {
        plant_settings("{\"version\":1,\"enabled\":" + std::string(enabled ? "true" : "false") +
                       ",\"port\":" + std::to_string(port) + ",\"tokenHash\":\"" + kTokenHash + "\"" + extra + "}");
    }

    McpStatus start() { return run_task(runtime, start_mcp_server(app, *state)); }
    McpStatus stop() { return run_task(runtime, stop_mcp_server(app, *state)); }
    std::string start_error() {
        try {
            start();
        } catch (const Error& e) {
            return e.text();
        }
        return "started";
    }
    McpStatus status() {
        auto data = state->lock();
        return snapshot_mcp_status(*data);
    }

private:
    std::string account_ = "_local";
};

// Sends `request` on a new connection to 127.0.0.1:`port` and reads until
// the server closes it (or `limit` bytes). Throws on a refused connection.
inline std::string http_exchange(std::uint16_t port, const std::string& request, std::size_t limit = 1 << 20) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    char chunk[4096];
    while (out.size() < limit) {
        std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        out.append(chunk, n);
    }
    return out;
}

inline std::string post_mcp(std::uint16_t port, const std::string& body = "{}") {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

inline bool port_accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

}  // namespace zolvet::mcp::test
