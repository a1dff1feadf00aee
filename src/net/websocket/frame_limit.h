// The largest frame a server may send us. The WebSocket client bounds
// whole messages only, so the bytes it reads from the server are scanned
// here first: the handshake answer's head, then each frame's header, whose
// length is checked as it arrives, before any of its payload is kept.
// One per connection; touched only by the connection's reads.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zolvet::ws_client {

class FrameLimit {
public:
    explicit FrameLimit(std::uint64_t max_frame_bytes) : max_frame_bytes_(max_frame_bytes) {}

    // Takes the next bytes the server sent; false from the first frame
    // header that announces a payload over the limit on.
    bool scan(std::string_view bytes);

private:
    enum class Phase { AnswerHead, FrameHeader, Payload, TooBig };

    // The length of the frame header begun in header_, once its first two
    // bytes are there.
    std::size_t header_size() const;
    std::uint64_t payload_size() const;

    const std::uint64_t max_frame_bytes_;
    Phase phase_ = Phase::AnswerHead;
    std::size_t head_end_matched_ = 0;  // bytes of "\r\n\r\n" seen in a row
    std::array<unsigned char, 14> header_{};
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
};

// A stream layer whose reads pass through a FrameLimit once one is set: the
// layer a WebSocket client reads from (the TCP stream, or the TLS stream
// above it). The read after the one that brought a header over the limit
// fails with message_too_big.
template <class Base>
class FrameLimitedReads : public Base {
public:
    using Base::Base;

    // From the opening handshake on, before anything is read.
    void limit_frames(std::uint64_t max_frame_bytes) { limit_.emplace(max_frame_bytes); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false, refuse = false](auto& self, boost::system::error_code ec = {},
                                                             std::size_t got = 0) mutable {
                if (refuse) {
                    self.complete(boost::beast::websocket::error::message_too_big, 0);
                    return;
                }
                if (!started) {
                    started = true;
                    if (refused_) {
                        // Fails on its own turn, never inside the call that asked.
                        refuse = true;
                        boost::asio::post(Base::get_executor(), std::move(self));
                        return;
                    }
                    Base::async_read_some(buffers, std::move(self));
                    return;
                }
                // The read that brings a header over the limit still hands
                // over its bytes: they may end the handshake answer that came
                // in the same packet. The next read fails.
                if (!ec && limit_ && !scan_read(buffers, got)) refused_ = true;
                self.complete(ec, got);
            },
            token, static_cast<Base&>(*this));
    }

private:
    template <class MutableBuffers>
    bool scan_read(const MutableBuffers& buffers, std::size_t got) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             got > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer part = *it;
            std::size_t n = part.size() < got ? part.size() : got;
            if (!limit_->scan(std::string_view(static_cast<const char*>(part.data()), n))) return false;
            got -= n;
        }
        return true;
    }

    std::optional<FrameLimit> limit_;
    bool refused_ = false;  // a header over the limit has arrived
};

}  // namespace zolvet::ws_client
