// Starts tests/support/fake_relay.py in its program mode on 127.0.0.1 and
// talks to it: control lines go to its standard input, and every
// handshake, connection, frame and close it reports is kept in order. The
// child ends when this object closes its standard input.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

#ifndef ZOLVET_TEST_SOURCE_DIR
#error "ZOLVET_TEST_SOURCE_DIR must name the source tree"
#endif

namespace zolvet::test {

// Two threads share this object once it is built: the caller writes commands to the child, and
// reader_ turns each line the child prints into an entry of events_. The query and wait methods
// look only at that list, which grows from the start and is never cleared, so their counts cover
// the whole life of the object.
class FakeRelayProcess {
public:
    FakeRelayProcess() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = std::string(ZOLVET_TEST_SOURCE_DIR) + "/tests/support/fake_relay.py";
            std::vector<std::string> args = {"/usr/bin/python3", script};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        out_ = ::fdopen(out[0], "r");
        char line[128] = {0};
        if (!out_ || !std::fgets(line, sizeof line, out_) || std::sscanf(line, "LISTENING %d", &port_) != 1) {
            // This also closes out_. The reader thread has not started yet, so stop() skips the
            // join.
            stop();
            throw std::runtime_error("fake relay did not start");
        }
        // Started only after the port line is consumed, so the two threads never read out_
        // together. Using the same stream keeps any lines already buffered behind the port line.
        reader_ = std::thread([this] { read(); });
    }
    FakeRelayProcess(const FakeRelayProcess&) = delete;
    FakeRelayProcess& operator=(const FakeRelayProcess&) = delete;
    ~FakeRelayProcess() { stop(); }

    int port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/socket"; }

    // Sends one JSON value per line. No lock is taken, so callers on several threads must take
    // turns or their lines could mix.
    void command(const Json& c) {
        std::string line = c.dump() + "\n";
        const char* p = line.data();
        std::size_t left = line.size();
        // A pipe may accept only part of the line, so the rest is sent until nothing is left.
        while (left > 0) {
            ssize_t n = ::write(stdin_, p, left);
            if (n <= 0) throw std::runtime_error("fake relay gone");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void push(const std::string& event, Json payload = Json::object(), std::optional<std::string> topic = {}) {
        Json c = {{"op", "push"}, {"event", event}, {"payload", std::move(payload)}};
        // Without a topic the key is left out altogether rather than sent as null.
        if (topic) c["topic"] = *topic;
        command(c);
    }

    // Returns a copy made under the lock, so the caller can walk it while the reader goes on
    // appending.
    std::vector<Json> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }

    // Frames the client sent with this event, in order.
    std::vector<Json> frames(const std::string& event) {
        std::vector<Json> out;
        for (auto& e : events()) {
            // The size is checked before index 3, where the event name sits. The whole record is
            // returned, with its "kind", not just the inner frame.
            if (e["kind"] == "frame" && e["frame"].is_array() && e["frame"].size() == 5 && e["frame"][3] == event) {
                out.push_back(e);
            }
        }
        return out;
    }

    std::size_t count(const std::string& kind) {
        std::size_t n = 0;
        for (auto& e : events()) n += e["kind"] == kind;
        return n;
    }

    // Waits until `done` holds for the events so far; false at the deadline.
    bool wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // The condition is tested before the first wait, so events that already arrived count at
        // once. `done` runs with mu_ held and must not call events(), frames() or count(), which
        // would lock it again.
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return done(events_); });
    }

    bool wait_frames(const std::string& event, std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // `n` is a total since the start, not a number of new frames: if one has been seen,
        // waiting for 2 needs just one more. The count is made on the list passed in because
        // frames() would deadlock here.
        return wait_until(
            [&](const std::vector<Json>& all) {
                std::size_t seen = 0;
                for (auto& e : all) {
                    seen += e["kind"] == "frame" && e["frame"].is_array() && e["frame"].size() == 5 &&
                            e["frame"][3] == event;
                }
                return seen >= n;
            },
            limit);
    }

    // `n` is again a total, this time of records of one kind.
    bool wait_kind(const std::string& kind, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_until(
            [&](const std::vector<Json>& all) {
                std::size_t seen = 0;
                for (auto& e : all) seen += e["kind"] == kind;
                return seen >= n;
            },
            limit);
    }

private:
    void read() {
        char* line = nullptr;
        std::size_t cap = 0;
        // getline grows and reuses one buffer, freed after the loop. It returns -1 at end of file,
        // which is how the thread ends once the child has gone.
        while (::getline(&line, &cap, out_) > 0) {
            auto parsed = try_parse_strict(line);
            std::lock_guard<std::mutex> lock(mu_);
            // A line that does not parse is dropped; waiters are still woken, but merely test
            // their condition again.
            if (parsed) events_.push_back(std::move(*parsed));
            cv_.notify_all();
        }
        std::free(line);
    }

    // The order matters: closing the input lets the child end, its exit closes the output pipe,
    // and that ends the reader. Joining before the child is gone could wait forever.
    void stop() {
        if (pid_ <= 0) return;
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        // Closed only after the join, because the reader uses this stream until its last getline.
        if (out_) std::fclose(out_);
        out_ = nullptr;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    FILE* out_ = nullptr;
    std::thread reader_;
    std::mutex mu_;  // guards events_
    std::condition_variable cv_;
    std::vector<Json> events_;
};

}  // namespace zolvet::test
