// Decodes a response body by its Content-Encoding (gzip, deflate, Brotli,
// stacked in any order) as the body arrives, producing at most the output
// the caller has room for: input that would overflow the room is held until
// the caller asks again, so a small, highly compressible body never expands
// in memory beyond the reader's bound. finish() checks that every encoded
// stream reached its end. One thread at a time (the transfer loop).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::http {

class ContentDecoder {
public:
    // The decoder for the Content-Encoding field values of a response (in
    // the order the fields came); nullopt when nothing is to be decoded: no
    // encoding, only "identity", or an encoding this client does not know
    // (the body then arrives as sent). Throws DecodeError for more stacked
    // encodings than the client accepts.
    static std::unique_ptr<ContentDecoder> for_encodings(const std::vector<std::string>& field_values);

    class Layer;
    explicit ContentDecoder(std::vector<std::unique_ptr<Layer>> layers);
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;
    ~ContentDecoder();

    // Takes encoded bytes; decode() turns them into output.
    void add_input(std::string_view encoded);
    // True while input is held that decode() has not turned into output yet.
    bool has_pending() const;
    // Appends up to `room` decoded bytes to `out` (in pieces). Throws
    // DecodeError for data that is not what its encoding says.
    void decode(std::size_t room, std::vector<std::string>& out);
    // The body has ended: throws DecodeError when an encoded stream stopped
    // short of its end (a truncated body).
    void finish() const;

private:
    std::vector<std::unique_ptr<Layer>> layers_;  // in decoding order
    std::vector<std::string> pending_;            // pending_[i]: input waiting for layers_[i]
    bool any_input_ = false;
    bool stalled_ = false;  // the last decode() could take nothing more
};

// A body that cannot be decoded; what() is the client's text of the cause.
class DecodeError : public std::exception {
public:
    explicit DecodeError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace zolvet::http
