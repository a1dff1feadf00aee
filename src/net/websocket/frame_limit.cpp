#include "net/websocket/frame_limit.h"

#include <algorithm>

namespace zolvet::ws_client {

bool FrameLimit::scan(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        switch (phase_) {
            case Phase::TooBig:
                return false;
            case Phase::AnswerHead: {
                // The answer to the upgrade has no body: frames follow its
                // blank line at once, possibly in the same read.
                constexpr std::string_view kEnd = "\r\n\r\n";
                char c = bytes[at++];
                if (c == kEnd[head_end_matched_]) {
                    if (++head_end_matched_ == kEnd.size()) phase_ = Phase::FrameHeader;
                } else {
                    head_end_matched_ = c == '\r' ? 1 : 0;
                }
                break;
            }
            case Phase::FrameHeader: {
                header_[header_have_++] = static_cast<unsigned char>(bytes[at++]);
                if (header_have_ < 2 || header_have_ < header_size()) break;
                std::uint64_t size = payload_size();
                header_have_ = 0;
                if (size > max_frame_bytes_) {
                    phase_ = Phase::TooBig;
                    return false;
                }
                payload_left_ = size;
                if (payload_left_ > 0) phase_ = Phase::Payload;
                break;
            }
            case Phase::Payload: {
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
                at += n;
                payload_left_ -= n;
                if (payload_left_ == 0) phase_ = Phase::FrameHeader;
                break;
            }
        }
    }
    return phase_ != Phase::TooBig;
}

// RFC 6455, section 5.2: two bytes, then 2 or 8 bytes of extended length
// (length 126 or 127), then 4 bytes of masking key when the mask bit is set.
std::size_t FrameLimit::header_size() const {
    std::size_t size = 2;
    unsigned length = header_[1] & 0x7f;
    if (length == 126) size += 2;
    if (length == 127) size += 8;
    if (header_[1] & 0x80) size += 4;
    return size;
}

std::uint64_t FrameLimit::payload_size() const {
    unsigned length = header_[1] & 0x7f;
    if (length < 126) return length;
    std::size_t count = length == 126 ? 2 : 8;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < count; ++i) size = (size << 8) | header_[2 + i];
    return size;
}

}  // namespace zolvet::ws_client
