// The small records every part of the tunnel shares: the status the
// interface sees, one line of the request log, the per-tunnel stop signal
// and the host through which a running session reaches the application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/emitter.h"
#include "core/json.h"

namespace zolvet::tunnel {

struct TunnelInfo {
    std::string tunnelId;
    std::string runId;
    std::uint16_t port = 0;
    std::string label;
    std::string state = "connecting";
    std::optional<std::string> reason;
    std::optional<std::string> publicUrl;
    std::optional<std::string> slug;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::uint64_t> maxBodyBytes;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t requests = 0;
};

// All 13 keys in their fixed order; absent values are null.
Json tunnel_info_json(const TunnelInfo& info);

struct LogLine {
    std::string method;
    std::string path;
    std::uint16_t status = 0;
    std::uint64_t ms = 0;
    std::uint64_t bytes = 0;
};

Json log_line_json(const LogLine& line);

class StopSender;
class StopReceiver;

// The stop signal: one boolean that starts false, one sending end (the
// registry's) and one receiving end (the session's). Dropping the sending
// end counts as a stop, so a forgotten tunnel never runs on.
class StopSignal {
public:
    bool stop_requested() const;
    // The receiver's waker runs (on the setter's thread) after every change.
    void set_waker(std::function<void()> waker);

private:
    friend class StopSender;
    friend class StopReceiver;
    friend std::pair<StopSender, StopReceiver> make_stop_signal();
    void wake();

    mutable std::mutex mu_;  // guards all below
    bool value_ = false;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
    std::function<void()> waker_;
};

class StopSender {
public:
    StopSender() = default;
    explicit StopSender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept;
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender();

    // Sets the value; skipped (false) when the receiver is gone.
    bool send(bool value);

private:
    void release();
    std::shared_ptr<StopSignal> signal_;
};

class StopReceiver {
public:
    StopReceiver() = default;
    explicit StopReceiver(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
    StopReceiver(StopReceiver&&) noexcept = default;
    StopReceiver& operator=(StopReceiver&&) noexcept = default;
    StopReceiver(const StopReceiver&) = delete;
    StopReceiver& operator=(const StopReceiver&) = delete;
    ~StopReceiver();

    // True once the value is true or the sending end is gone.
    bool stop_requested() const { return !signal_ || signal_->stop_requested(); }
    void set_waker(std::function<void()> waker) {
        if (signal_) signal_->set_waker(std::move(waker));
    }

private:
    std::shared_ptr<StopSignal> signal_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

// The signed-in identity a session needs; the base URL decides which relay
// hosts may receive the token.
struct RelayAuth {
    std::string token;
    std::string client_id;
    std::string base_url;
};

// How a running session reaches the application. None of the operations
// fails toward its caller or waits for the interface.
class TunnelHost {
public:
    virtual ~TunnelHost() = default;
    virtual std::optional<RelayAuth> current_auth() = 0;
    virtual void publish_status(const TunnelInfo& info) = 0;
    virtual void publish_request(const std::string& tunnel_id, const LogLine& line) = 0;
    virtual void request_auth_refresh(const std::string& tunnel_id) = 0;
    // The events' reader, whose room paces what the relay may send (see
    // Emitter::has_room); nullptr: never waits.
    virtual Emitter* output() { return nullptr; }
};

}  // namespace zolvet::tunnel
