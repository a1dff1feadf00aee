#include "mock/server/state.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "mock/server/request_handler.h"

namespace zolvet::mock_server {
namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::uint16_t kDefaultPort = 8780;
constexpr int kPortAttempts = 20;

std::uint16_t saturating_port(std::uint32_t port) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(port, 65535)); }

// Errors leave the state lock through the return value: throwing while its
// guard is held would break the lock for every later command.
using Outcome = std::variant<MockStatus, std::string>;

MockStatus finish(Outcome outcome) {
    if (auto* error = std::get_if<std::string>(&outcome)) throw Error(std::move(*error));
    return std::get<MockStatus>(std::move(outcome));
}

}  // namespace

MockServerState::MockServerState()
    : inner_(std::string(kPoisoned)), dataset_(std::make_shared<SharedDataset>()) {}

MockServerState::~MockServerState() {
    std::shared_ptr<StopSignal> stop;
    std::thread thread;
    {
        auto inner = inner_.lock_ignoring_poison();
        inner->running = false;
        stop = std::move(inner->stop);
        thread = std::move(inner->thread);
    }
    if (stop) stop->send();
    if (thread.joinable()) thread.join();
}

MockStatus MockServerState::status_of(const Inner& inner) const {
    MockStatus status;
    status.running = inner.running;
    status.port = inner.port;
    if (auto dataset = dataset_->read()) status.route_count = (*dataset)->routes.size();
    return status;
}

MockStatus MockServerState::start(MockDataset dataset, std::optional<std::uint16_t> preferred_port) {
    MockDataset normalized = normalize_dataset(std::move(dataset));
    Outcome outcome = [&]() -> Outcome {
        auto inner = inner_.lock();
        if (inner->running) {
            // Running: only the dataset changes; a broken dataset lock keeps the old one.
            if (auto write = dataset_->write()) write->install(std::move(normalized));
            return status_of(*inner);
        }

        std::uint16_t first = preferred_port.value_or(kDefaultPort);
        std::shared_ptr<HttpServer> server;
        std::string reason;
        for (int i = 0; i < kPortAttempts && !server; ++i) {
            server = HttpServer::listen(saturating_port(std::uint32_t{first} + i), reason);
        }
        if (!server) {
            return fmt::format("No free port in range {}..{}: {}", first, saturating_port(std::uint32_t{first} + 20),
                               reason);
        }
        std::uint16_t port = server->port();

        {
            auto write = dataset_->write();
            if (!write) return std::string(kPoisoned);  // the server is released on the way out
            write->install(std::move(normalized));
        }

        // A thread that ended by itself has already cleared the state and is
        // leaving; wait for it rather than leave it running unowned.
        if (inner->thread.joinable()) inner->thread.join();

        auto stop = std::make_shared<StopSignal>();
        std::uint64_t generation = inner->generation + 1;
        std::weak_ptr<HttpServer> watched = server;
        try {
            inner->thread = std::thread([this, server = std::move(server), dataset = dataset_, stop,
                                         generation]() mutable {
                LoopEnd end = LoopEnd::Failed;
                try {
                    end = mock_server_handle(std::move(server), std::move(dataset), std::move(stop));
                } catch (...) {
                    // The thread's outermost frame: a request that could not be
                    // answered (out of memory) ends serving like a socket failure.
                    end = LoopEnd::Failed;
                }
                if (end == LoopEnd::Failed) on_serving_failed(generation);
            });
        } catch (const std::system_error& e) {
            return fmt::format("Failed to start the mock server thread: {}", e.what());
        }
        inner->generation = generation;
        inner->running = true;
        inner->port = port;
        inner->stop = std::move(stop);
        inner->server = std::move(watched);
        return status_of(*inner);
    }();
    return finish(std::move(outcome));
}

void MockServerState::on_serving_failed(std::uint64_t generation) {
    try {
        auto inner = inner_.lock();
        if (inner->generation != generation || !inner->running) return;
        inner->running = false;
        inner->port.reset();
        inner->stop.reset();
    } catch (const Error&) {
        // A broken state lock: every command reports it; nothing to clear here.
    }
}

void MockServerState::stop() {
    std::shared_ptr<StopSignal> stop;
    std::thread thread;
    {
        auto inner = inner_.lock();
        inner->running = false;
        inner->port.reset();
        stop = std::move(inner->stop);
        thread = std::move(inner->thread);
    }
    // No lock is held while the thread finishes its request and leaves.
    if (stop) stop->send();
    if (thread.joinable()) thread.join();
}

MockStatus MockServerState::status() {
    auto inner = inner_.lock();
    return status_of(*inner);
}

MockStatus MockServerState::reload(MockDataset dataset) {
    MockDataset normalized = normalize_dataset(std::move(dataset));
    Outcome outcome = [&]() -> Outcome {
        auto inner = inner_.lock();
        {
            auto write = dataset_->write();
            if (!write) return std::string(kPoisoned);
            write->install(std::move(normalized));
        }
        return status_of(*inner);
    }();
    return finish(std::move(outcome));
}

void MockServerState::fail_server_for_test() {
    std::shared_ptr<HttpServer> server;
    {
        auto inner = inner_.lock();
        server = inner->server.lock();
    }
    if (server) server->fail_for_test();
}

}  // namespace zolvet::mock_server
