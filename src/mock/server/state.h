// The mock server's managed state: at most one server per process, started
// and stopped by the mock_* commands on the main thread. Lock order: the
// state lock, then the dataset lock; the server thread takes only the
// dataset lock, for reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "core/poison.h"
#include "mock/server/dataset.h"
#include "mock/server/http_server.h"
#include "mock/server/shared_dataset.h"

namespace zolvet::mock_server {

class MockServerState {
public:
    MockServerState();
    // Stops a running server and waits for its thread.
    ~MockServerState();
    MockServerState(const MockServerState&) = delete;
    MockServerState& operator=(const MockServerState&) = delete;

    // Binds 127.0.0.1 at `preferred_port` (else 8780) or one of the next 19
    // ports and starts serving `dataset`; while running, only swaps the dataset.
    MockStatus start(MockDataset dataset, std::optional<std::uint16_t> preferred_port);
    // Ends the server thread and waits for it; the dataset stays installed.
    void stop();
    MockStatus status();
    // Swaps the dataset, running or not.
    MockStatus reload(MockDataset dataset);

    void poison_state_for_test() { inner_.poison_for_test(); }
    void poison_dataset_for_test() { dataset_->poison_for_test(); }
    // Makes the running server's listener fail, as a broken socket would.
    void fail_server_for_test();

private:
    struct Inner {
        bool running = false;
        std::optional<std::uint16_t> port;
        std::shared_ptr<StopSignal> stop;
        std::thread thread;
        // Raised by every successful start, so a thread that ends by itself
        // clears the state only while the state still belongs to its run.
        std::uint64_t generation = 0;
        std::weak_ptr<HttpServer> server;  // for fail_server_for_test
    };

    MockStatus status_of(const Inner& inner) const;
    void on_serving_failed(std::uint64_t generation);

    Poisonable<Inner> inner_;
    std::shared_ptr<SharedDataset> dataset_;
};

}  // namespace zolvet::mock_server
