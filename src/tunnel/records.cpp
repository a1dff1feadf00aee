/*
 * Writes tunnel states and log lines as JSON objects, and carries a stop flag from one sender to
 * one receiver. Both ends share a StopSignal whose mutex guards the flag, the two alive marks and
 * the waker; a change is stored under the lock first and announced by wake afterwards.
 */
#include "tunnel/records.h"

namespace zolvet::tunnel {
namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    // An empty value becomes null, so its key is still present in the object.
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json tunnel_info_json(const TunnelInfo& info) {
    Json j = Json::object();
    j["tunnelId"] = info.tunnelId;
    j["runId"] = info.runId;
    j["port"] = info.port;
    j["label"] = info.label;
    j["state"] = info.state;
    j["reason"] = or_null(info.reason);
    j["publicUrl"] = or_null(info.publicUrl);
    j["slug"] = or_null(info.slug);
    j["expiresAt"] = or_null(info.expiresAt);
    j["maxBodyBytes"] = or_null(info.maxBodyBytes);
    j["bytesIn"] = info.bytesIn;
    j["bytesOut"] = info.bytesOut;
    j["requests"] = info.requests;
    return j;
}

Json log_line_json(const LogLine& line) {
    Json j = Json::object();
    j["method"] = line.method;
    j["path"] = line.path;
    j["status"] = line.status;
    j["ms"] = line.ms;
    j["bytes"] = line.bytes;
    return j;
}

bool StopSignal::stop_requested() const {
    std::lock_guard<std::mutex> lock(mu_);
    // A sender that is gone counts as a stop, so the receiver cannot wait for one that will never
    // come.
    return value_ || !sender_alive_;
}

void StopSignal::set_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(mu_);
    waker_ = std::move(waker);
}

void StopSignal::wake() {
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Copied under the lock but run outside it, so that the waker can itself call
        // stop_requested without deadlocking.
        waker = waker_;
    }
    if (waker) waker();
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        // Letting go of the old signal reads as a stop to its receiver.
        release();
        signal_ = std::move(other.signal_);
    }
    return *this;
}

StopSender::~StopSender() { release(); }

void StopSender::release() {
    if (!signal_) return;
    {
        std::lock_guard<std::mutex> lock(signal_->mu_);
        signal_->sender_alive_ = false;
    }
    signal_->wake();
    signal_.reset();
}

bool StopSender::send(bool value) {
    if (!signal_) return false;
    {
        std::lock_guard<std::mutex> lock(signal_->mu_);
        if (!signal_->receiver_alive_) return false;
        // Sending false withdraws an earlier true while the sender lives.
        signal_->value_ = value;
    }
    signal_->wake();
    return true;
}

StopReceiver::~StopReceiver() {
    if (!signal_) return;
    std::lock_guard<std::mutex> lock(signal_->mu_);
    signal_->receiver_alive_ = false;
    // Frees whatever the waker captured, even if the sender keeps the signal alive.
    signal_->waker_ = nullptr;
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
    auto signal = std::make_shared<StopSignal>();
    return {StopSender(signal), StopReceiver(signal)};
}

}  // namespace zolvet::tunnel
