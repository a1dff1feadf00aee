/*
 * Turns one composed request into a transfer on the shared loop, and its response into a JSON
 * record. Key references are resolved first; then the client and the outgoing request are built,
 * on the blocking pool when that means reading files. Once the head is in, an event stream asked
 * for with a stream id is handed over together with its transfer and answered without a body. Any
 * other body is read piece by piece into a collector, which may spool it to disk, and the record
 * is made from that.
 */
#include "net/http/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/base64.h"
#include "core/error.h"
#include "core/utf8_check.h"
#include "lib/app.h"
#include "net/http/account_folder.h"
#include "net/http/ai_key_ref.h"
#include "net/http/client.h"
#include "net/http/http_stream.h"
#include "net/http/response.h"
#include "net/http/response_body.h"
#include "net/http/tls_identity.h"
#include "net/http/transfer.h"
#include "net/http/transfer_loop.h"
#include "net/http/upload_allowlist.h"

namespace zolvet::http {
namespace {

using std::chrono::milliseconds;

// Multipart files are read whole into memory before sending; this bounds
// what one part may take.
constexpr std::size_t kUploadFileReadLimit = 512 * 1024 * 1024;

// Compared with the upper-cased method, so "get" passes, while one not listed, such as TRACE, is
// refused before a transfer exists.
constexpr std::array<std::string_view, 7> kMethods = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"};

// "None" is carried out as 30 days wherever a duration is needed.
constexpr milliseconds kNoLimit = std::chrono::seconds(2'592'000);
// Requests with a stream id get this total timeout; their own limit bounds
// the head (and a body that is not streamed) instead.
constexpr milliseconds kStreamTotalTimeout = std::chrono::hours(24);

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    // The inner cast keeps bytes above 127 from reaching toupper() as negative values, for which
    // it is undefined.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The decoder's account of why a text is not canonical padded Base64.
std::string base64_error(std::string_view text) {
    std::size_t padding_at = text.find('=');
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool alphabet = std::isalnum(c) || c == '+' || c == '/';
        if (!alphabet && c != '=') return fmt::format("Invalid symbol {}, offset {}.", c, i);
        // Padding followed by more data is blamed on the first '=', not on the character after it:
        // "QQ==QUJD" is reported as symbol 61 at offset 2, though the loop notices it at offset 4.
        if (alphabet && padding_at != std::string_view::npos && i > padding_at) {
            return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>('='), padding_at);
        }
    }
    if (text.size() % 4 != 0) return "Invalid input length.";
    return "Invalid padding or last symbol.";
}

std::string last_component_name(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    // The name is empty for a path that ends in a slash, and a name that is not UTF-8 is not
    // passed on; both become "file".
    return is_valid_utf8(name) && !name.empty() ? name : std::string("file");
}

// The multipart form in array order. Reads the picked files: call it on the blocking pool.
std::vector<FormField> build_form(const std::vector<MultipartPart>& parts) {
    std::vector<FormField> form;
    for (const auto& part : parts) {
        // The first source that is present wins: bytes, then path, then text. Empty bytes or an
        // empty path count as absent and fall through to the next, whereas an empty text is still
        // sent as an empty field. A part with none of the three is left out of the form.
        if (part.file_bytes && !part.file_bytes->empty()) {
            auto bytes = decode_base64(*part.file_bytes);
            if (!bytes) throw Error("Failed to decode attachment bytes: " + base64_error(*part.file_bytes));
            std::string name = part.file_name && !part.file_name->empty() ? *part.file_name : "file";
            form.push_back({part.name, std::move(*bytes), std::move(name), std::nullopt});
        } else if (part.file_path && !part.file_path->empty()) {
            std::filesystem::path path = checked_upload_path(*part.file_path);
            std::string bytes;
            try {
                bytes = read_whole_file(path.native(), kUploadFileReadLimit);
            } catch (const Error& e) {
                throw Error(fmt::format("Failed to read file {}: {}", path.native(), e.text()));
            }
            form.push_back({part.name, std::move(bytes), last_component_name(path), std::nullopt});
        } else if (part.text) {
            form.push_back({part.name, *part.text, std::nullopt, std::nullopt});
        }
    }
    return form;
}

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

}  // namespace

std::optional<std::uint64_t> request_limit_ms(const HttpRequest& request) {
    // Milliseconds win over seconds when both are given, and zero differs between them: 0 ms means
    // no limit, 0 s means one second. Large values are capped, at 24 hours for milliseconds and at
    // 600 seconds for seconds, so timeout_secs 900 gives 600,000. With neither set the limit is 30
    // seconds.
    if (request.timeout_ms) {
        if (*request.timeout_ms == 0) return std::nullopt;
        return std::min<std::uint64_t>(*request.timeout_ms, 86'400'000);
    }
    if (request.timeout_secs) {
        if (*request.timeout_secs == 0) return 1000;
        return std::min<std::uint64_t>(*request.timeout_secs, 600) * 1000;
    }
    return 30'000;
}

std::string format_send_error(const std::optional<std::string>& http_version, const std::string& text) {
    if (http_version != "2") return text;
    // Only this copy is lower-cased for the search; the error keeps its own spelling after the
    // prefix. "Received GOAWAY" matches "goaway" and becomes "http2_not_negotiated: Received
    // GOAWAY".
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::string_view kMarkers[] = {"application protocol", "no_application_protocol", "alpn", "http2",
                                                    "goaway", "frame", "protocol error"};
    for (std::string_view marker : kMarkers) {
        if (lower.find(marker) != std::string::npos) return "http2_not_negotiated: " + text;
    }
    return text;
}

namespace {

// Whether forming the client or the body reads files: certificate and
// authority files, or picked files of a multipart form. Everything else is
// formed inline, without a hop to the blocking pool.
bool reads_files(const HttpRequest& request) {
    if (request.tls && (!request.tls->ca_certs.empty() || !request.tls->client_certs.empty())) return true;
    if (!request.multipart) return false;
    return std::any_of(request.multipart->begin(), request.multipart->end(),
                       [](const MultipartPart& p) { return p.file_path && !p.file_path->empty(); });
}

}  // namespace

boost::asio::awaitable<Json> send_http_request(lib::App& app, HttpRequest request) {
    // Only the user's own requests carry all four preferences; everything
    // else keeps certificate verification on whatever it asks.
    if (request.tls && !request.tls->verify_ssl) {
        bool users_own = request.http_version && request.follow_redirects && request.timeout_ms &&
                         request.max_response_bytes;
        if (!users_own) request.tls->verify_ssl = true;
    }

    // Keys from the vault are written in before anything is built. Such a
    // request always verifies the peer: the key must reach the provider only.
    std::string url_for_keys = request.url;
    std::vector<std::string> keyed_headers = co_await resolve_ai_key_refs(app, url_for_keys, request.headers);
    if (!keyed_headers.empty()) {
        if (!request.tls) request.tls.emplace();
        request.tls->verify_ssl = true;
    }

    // The clock starts after the keys are resolved, so that wait counts neither toward the elapsed
    // time nor the limit. Reading certificate or upload files below does count.
    const Clock::time_point start = Clock::now();
    auto loop = app.state<TransferLoop>();
    if (!loop) throw Error("send_http_request task failed: the transfer loop is not running");

    std::optional<HttpClient> client;
    OutgoingRequest out;
    // Works on the coroutine's own locals by reference. Both ways of running it finish before the
    // coroutine goes on, so the locals outlive it. It moves the body out of the request and so can
    // run only once.
    auto prepare = [&] {
        client.emplace(build_http_client(request));
        out.method = upper_ascii(request.method);
        if (std::find(kMethods.begin(), kMethods.end(), out.method) == kMethods.end()) {
            throw Error("Unsupported HTTP method: " + request.method);
        }
        out.url = request.url;
        out.headers.assign(request.headers.begin(), request.headers.end());
        out.secret_headers = keyed_headers;
        if (request.multipart) {
            out.form = build_form(*request.multipart);
        } else if (request.body) {
            out.body = std::move(request.body);
        }
    };
    if (reads_files(request)) {
        co_await app.runtime().blocking("send_http_request", prepare);
    } else {
        prepare();
    }

    const std::optional<std::uint64_t> limit = request_limit_ms(request);
    const milliseconds limit_duration = limit ? milliseconds(*limit) : kNoLimit;
    const bool has_stream_id = request.stream_id.has_value();
    // With timeout_ms 5000 and a stream id, the transfer may last 24 hours but the waits for the
    // head and for an unstreamed body end 5 seconds after start. Without a stream id the same 5
    // seconds are the total timeout, and no deadline is passed.
    const milliseconds total_timeout = has_stream_id ? kStreamTotalTimeout : limit_duration;
    const std::optional<Clock::time_point> deadline =
        has_stream_id ? std::optional<Clock::time_point>(start + limit_duration) : std::nullopt;

    TransferGuard guard{Transfer::create(*loop, std::move(*client), std::move(out), start, total_timeout)};
    Transfer& transfer = *guard.transfer;
    ResponseHead head;
    try {
        head = co_await transfer.send(deadline);
    } catch (const Error& e) {
        throw Error(format_send_error(request.http_version, e.text()));
    }
    ResponseHeaders headers = response_headers(head);

    if (has_stream_id && is_event_stream_content_type(headers.content_type)) {
        // The stream takes the transfer over here, so `transfer` must not be used after this line.
        start_http_stream(app, *request.stream_id, std::move(guard.transfer));
        co_return streamed_response_record(head.status, std::move(headers), since(start));
    }

    std::optional<std::uint64_t> max_bytes;
    if (request.max_response_bytes && *request.max_response_bytes > 0) max_bytes = request.max_response_bytes;
    const std::string too_large = max_bytes ? fmt::format("response_too_large:{}", *max_bytes) : std::string();
    // A declared length over the limit fails before any of the body is read. Responses that
    // declare none are caught by feed() as the pieces add up.
    if (max_bytes && head.content_length && *head.content_length > *max_bytes) throw Error(too_large);

    const bool binary_by_type = is_binary_media_type(headers.content_type);
    BodyCollector body(max_bytes, [&app] { return checked_spool_dir(app, true); }, !binary_by_type);
    for (;;) {
        BodyRead got = co_await transfer.read(deadline);
        for (const auto& piece : got.pieces) {
            if (!body.feed(piece)) throw Error(too_large);
        }
        if (got.end || got.cancelled) break;
        // The transfer goes on receiving (up to its bound) while the file is written.
        if (body.flush_due()) co_await app.runtime().blocking("send_http_request", [&body] { body.flush(); });
    }
    // Up to and including the threshold finish() touches no file and can run inline; one byte more
    // and it may start, write or commit the spool file, which belongs on the blocking pool.
    if (body.size() > kSpoolThreshold) {
        co_await app.runtime().blocking("send_http_request", [&body] { body.finish(); });
    } else {
        body.finish();
    }
    co_return response_record(head.status, std::move(headers), body, binary_by_type, start);
}

}  // namespace zolvet::http
