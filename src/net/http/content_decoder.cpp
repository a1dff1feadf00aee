#include "net/http/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace zolvet::http {
namespace {

// Stacked encodings beyond this are refused, as libcurl refuses them.
constexpr std::size_t kMaxEncodings = 5;
// Output handed over in pieces of at most this size.
constexpr std::size_t kPieceBytes = 256 * 1024;
// What one layer may hold for the next layer of a stack.
constexpr std::size_t kStageBytes = 64 * 1024;

constexpr std::string_view kCause = "Error while processing content unencoding: ";

DecodeError decode_error(std::string_view cause) { return DecodeError(std::string(kCause) + std::string(cause)); }

constexpr std::string_view kTrailingData = "data after the end of the encoded stream";

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

class ContentDecoder::Layer {
public:
    virtual ~Layer() = default;
    // Decodes from `in`, appending at most `room` bytes to `out`; answers the
    // input bytes it took. A body is decoded to its last byte: after a gzip
    // member the next member begins (RFC 1952: a gzip file is a series of
    // members); any other input after the end of the stream is an error.
    virtual std::size_t decode(std::string_view in, std::size_t room, std::string& out) = 0;
    // Output is waiting inside the layer: it stopped because the room ran out.
    virtual bool has_output() const = 0;
    // The encoded stream has reached its end.
    virtual bool ended() const = 0;
};

namespace {

class ZlibLayer final : public ContentDecoder::Layer {
public:
    enum class Format { Gzip, Deflate };

    explicit ZlibLayer(Format format) : format_(format) {
        if (inflateInit2(&z_, format == Format::Gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
            throw decode_error("out of memory");
        }
    }
    ZlibLayer(const ZlibLayer&) = delete;
    ZlibLayer& operator=(const ZlibLayer&) = delete;
    ~ZlibLayer() override { inflateEnd(&z_); }

    std::size_t decode(std::string_view in, std::size_t room, std::string& out) override {
        if (ended_) {
            if (in.empty()) return 0;
            next_member();
        }
        const std::size_t old_size = out.size();
        out.resize(old_size + room);
        const std::size_t take = std::min<std::size_t>(in.size(), 1u << 30);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(take);
        z_.next_out = reinterpret_cast<Bytef*>(out.data() + old_size);
        z_.avail_out = static_cast<uInt>(room);
        for (;;) {
            if (z_.avail_out == 0) break;
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (z_.avail_in == 0) break;
                next_member();
                continue;
            }
            if (rc == Z_OK) {
                if (z_.avail_in == 0) break;
                continue;
            }
            if (rc == Z_BUF_ERROR) break;  // nothing to do until more input or room
            if (rc == Z_DATA_ERROR && format_ == Format::Deflate && !raw_tried_ && consumed_ == 0 &&
                z_.total_out == 0) {
                // "deflate" is meant to be zlib-wrapped, but some servers
                // send the bare deflate stream.
                raw_tried_ = true;
                inflateReset2(&z_, -MAX_WBITS);
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
                z_.avail_in = static_cast<uInt>(take);
                continue;
            }
            if (rc == Z_MEM_ERROR) throw decode_error("out of memory");
            throw decode_error(z_.msg ? z_.msg : "invalid compressed data");
        }
        const std::size_t produced = room - z_.avail_out;
        out.resize(old_size + produced);
        full_ = !ended_ && z_.avail_out == 0;
        const std::size_t used = take - z_.avail_in;
        consumed_ += used;
        z_.next_in = nullptr;
        z_.next_out = nullptr;
        return used;
    }

    bool has_output() const override { return full_; }
    bool ended() const override { return ended_; }

private:
    // Input goes on after the end of a stream: a gzip body's next member,
    // or an error.
    void next_member() {
        if (format_ != Format::Gzip) throw decode_error(kTrailingData);
        if (inflateReset(&z_) != Z_OK) throw decode_error("out of memory");
        ended_ = false;
    }

    z_stream z_{};
    Format format_;
    bool raw_tried_ = false;
    bool ended_ = false;
    bool full_ = false;  // the last call filled its room: more may be waiting
    std::uint64_t consumed_ = 0;
};

class BrotliLayer final : public ContentDecoder::Layer {
public:
    BrotliLayer() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
        if (!state_) throw decode_error("out of memory");
    }
    BrotliLayer(const BrotliLayer&) = delete;
    BrotliLayer& operator=(const BrotliLayer&) = delete;
    ~BrotliLayer() override { BrotliDecoderDestroyInstance(state_); }

    std::size_t decode(std::string_view in, std::size_t room, std::string& out) override {
        if (ended_) {
            if (in.empty()) return 0;
            throw decode_error(kTrailingData);
        }
        const std::size_t old_size = out.size();
        out.resize(old_size + room);
        std::size_t avail_in = in.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t avail_out = room;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + old_size);
        BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(old_size + room - avail_out);
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
            throw decode_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
        }
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            ended_ = true;
            if (avail_in > 0) throw decode_error(kTrailingData);
        }
        return in.size() - avail_in;
    }

    bool has_output() const override { return !ended_ && BrotliDecoderHasMoreOutput(state_); }
    bool ended() const override { return ended_; }

private:
    BrotliDecoderState* state_;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::for_encodings(const std::vector<std::string>& field_values) {
    std::vector<std::string> names;  // in the order the server applied them
    for (const std::string& value : field_values) {
        std::string_view rest = value;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string name = lower_trimmed(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (name.empty() || name == "identity") continue;
            if (name != "gzip" && name != "x-gzip" && name != "deflate" && name != "br") return nullptr;
            names.push_back(std::move(name));
        }
    }
    if (names.empty()) return nullptr;
    if (names.size() > kMaxEncodings) throw decode_error("too many content encodings");
    std::vector<std::unique_ptr<Layer>> layers;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == "br") {
            layers.push_back(std::make_unique<BrotliLayer>());
        } else {
            layers.push_back(std::make_unique<ZlibLayer>(*it == "deflate" ? ZlibLayer::Format::Deflate
                                                                          : ZlibLayer::Format::Gzip));
        }
    }
    return std::make_unique<ContentDecoder>(std::move(layers));
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Layer>> layers)
    : layers_(std::move(layers)), pending_(layers_.size()) {}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::add_input(std::string_view encoded) {
    if (encoded.empty()) return;
    any_input_ = true;
    stalled_ = false;
    pending_.front().append(encoded);
}

bool ContentDecoder::has_pending() const {
    if (stalled_) return false;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        if (!pending_[i].empty() || layers_[i]->has_output()) return true;
    }
    return false;
}

void ContentDecoder::decode(std::size_t room, std::vector<std::string>& out) {
    std::size_t produced = 0;
    bool progress = true;
    bool moved = false;
    while (produced < room && progress) {
        progress = false;
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            Layer& layer = *layers_[i];
            std::string& in = pending_[i];
            if (in.empty() && !layer.has_output()) continue;
            const bool last = i + 1 == layers_.size();
            std::string piece;
            std::string& target = last ? piece : pending_[i + 1];
            const std::size_t space =
                last ? std::min(kPieceBytes, room - produced) : kStageBytes - std::min(kStageBytes, target.size());
            if (space == 0 && !layer.ended()) continue;
            const std::size_t before = target.size();
            const std::size_t used = layer.decode(in, space, target);
            in.erase(0, used);
            const std::size_t made = target.size() - before;
            if (used > 0 || made > 0) progress = moved = true;
            if (last && made > 0) {
                produced += made;
                out.push_back(std::move(piece));
            }
        }
    }
    // Input that no layer can take with room to spare waits for more input;
    // until then nothing is pending (and finish() tells a stream cut short).
    stalled_ = room > 0 && !moved;
}

void ContentDecoder::finish() const {
    // A body without any bytes is an empty body, whatever its encoding says.
    if (!any_input_) return;
    for (const auto& layer : layers_) {
        if (!layer->ended()) throw decode_error("unexpected end of file");
    }
}

}  // namespace zolvet::http
