#include "net/http/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/context_hold.h"
#include "core/c_text.h"
#include "core/error.h"
#include "net/http/content_decoder.h"
#include "net/http/host_pattern.h"
#include "net/http/url.h"

namespace zolvet::http {
namespace {

namespace asio = boost::asio;

// Large enough that a big body costs few callbacks; the curl tool uses the same.
constexpr long kBufferSize = 102400;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return c != '\0' && is_token_char(static_cast<unsigned char>(c));
    });
}

// Control characters would split or end the header; other bytes pass.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equals_ignoring_case(h.first, name); });
}

void remove_headers(std::vector<std::pair<std::string, std::string>>& headers,
                    std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& h) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view n) { return equals_ignoring_case(h.first, n); });
    });
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* client) {
    const auto* c = static_cast<const HttpClient*>(client);
    apply_to_ssl_context(static_cast<SSL_CTX*>(ssl_ctx), c->extra_roots, c->identity ? &*c->identity : nullptr);
    return CURLE_OK;
}

// Body bytes held for a reader that has not taken them yet; past this the
// transfer pauses until the reader catches up, so memory stays bounded
// whatever the reader does with the bytes (a spool file write, say).
constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;

// Calls resume on the loop thread only while fewer transfers than this run.
constexpr std::size_t kResumeOnLoopBelow = 4;

// Answers the awaiting coroutine on its own executor, never inline.
template <class Handler, class Value>
void complete(Handler handler, Value value) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
}

// A waiting coroutine as a copyable callable that answers it. With `here`
// the coroutine resumes at once on the calling thread (the loop thread, at
// the top of a loop step, never inside a curl callback): a response that is
// complete is then answered without another hop between threads. Otherwise
// it resumes on its own executor, as complete() does.
// The waiter holds the coroutine's context (core/context_hold.h) until the
// loop thread has let go of it.
template <class Handler, class Value>
std::function<void(Value, bool)> waiter_for(Handler handler) {
    using Executor = asio::associated_executor_t<Handler>;
    struct Waiting {
        Waiting(Executor e, Handler h) : hold(e), ex(std::move(e)), handler(std::move(h)) {}
        ContextHold hold;  // declared first: released after the executor
        Executor ex;
        Handler handler;
    };
    auto ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Waiting>(std::move(ex), std::move(handler));
    return [shared](Value value, bool here) {
        if (here) {
            std::move(shared->handler)(value);
        } else {
            asio::post(shared->ex, [shared, value] { std::move(shared->handler)(value); });
        }
    };
}

// Results of a hop that failed because a plain-text server did not take the
// HTTP/2 connection preface: it closed, answered with something that is not
// HTTP/2, or broke off.
bool preface_refused(int result) {
    switch (result) {
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// Whether `ex` is the loop's own io_context: a coroutine started there (see
// Runtime::spawn_coroutine_on) shares the loop thread with its transfer.
bool runs_on(const asio::any_io_executor& ex, asio::io_context& io) {
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (const auto* plain = ex.target<Plain>()) return *plain == io.get_executor();
    if (const auto* tracked = ex.target<Tracked>()) return tracked->context().get_executor() == io.get_executor();
    return false;
}

// Runs right after a wait has published its waiter (tests widen races with it).
std::function<void()> wait_published_hook;

}  // namespace

void Transfer::set_wait_published_hook_for_test(std::function<void()> hook) { wait_published_hook = std::move(hook); }

std::string client_error(std::string_view kind, std::string_view url, std::string_view cause) {
    std::string out(kind);
    if (!url.empty()) out += fmt::format(" for url ({})", url);
    if (!cause.empty()) out += fmt::format(": {}", cause);
    return out;
}

struct Transfer::Curl {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string cookie;  // the user's Cookie header, merged by curl with the cookie store's
    char error[CURL_ERROR_SIZE] = {};

    Curl() : easy(curl_easy_init()) {}
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    ~Curl() {
        // The header list belongs to the easy handle until it is gone.
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

std::shared_ptr<Transfer> Transfer::create(TransferLoop& loop, HttpClient client, OutgoingRequest request,
                                           Clock::time_point start, std::chrono::milliseconds total_timeout) {
    return std::make_shared<Transfer>(Private{}, loop, std::move(client), std::move(request), start, total_timeout);
}

Transfer::Transfer(Private, TransferLoop& loop, HttpClient client, OutgoingRequest request, Clock::time_point start,
                   std::chrono::milliseconds total_timeout)
    : loop_(loop),
      client_(std::move(client)),
      request_(std::move(request)),
      start_(start),
      total_timeout_(total_timeout),
      deadline_timer_(loop.io()) {
    const std::string wire = wire_url(request_.url);
    if (auto problem = url_problem(wire)) throw Error(client_error("builder error", request_.url, *problem));
    for (const auto& [name, value] : request_.headers) {
        if (!valid_header_name(name)) {
            throw Error(
                client_error("builder error", request_.url, fmt::format("invalid HTTP header name \"{}\"", name)));
        }
        if (!valid_header_value(value)) {
            throw Error(client_error("builder error", request_.url,
                                     fmt::format("invalid HTTP header value for \"{}\"", name)));
        }
    }
    // Texts handed to curl later, on the transfer loop, are refused here, where the call can still answer.
    if (holds_nul(request_.method)) throw Error(client_error("builder error", request_.url, nul_refusal("method")));
    if (client_.user_agent && holds_nul(*client_.user_agent)) {
        throw Error(client_error("builder error", request_.url, nul_refusal("user agent")));
    }
    curl_ = std::make_unique<Curl>();
    if (!curl_->easy) throw Error(client_error("builder error", request_.url, "out of memory"));
    CURL* e = curl_->easy;

    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curl_->error);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
    // Every call has a connection of its own, closed when it ends.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (client_.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, c_text(*client_.user_agent, "user agent"));
    if (client_.connect_timeout) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_.connect_timeout->count()));
    }
    if (client_.tcp_keepalive) {
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(client_.tcp_keepalive->count()));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(client_.tcp_keepalive->count()));
    }
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // a cookie store of this call's own
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Bodies are decoded whatever the request asks for; only the announcement
    // is left to a request that has an Accept-Encoding or a Range of its own
    // (start_hop() then keeps curl's announcement out). A client that does
    // not decompress announces nothing and gets the bytes as sent.
    if (client_.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate");
    // Decoding is ours (ContentDecoder): libcurl expands a whole network
    // read at once, which a small body can make huge, and it does not
    // notice an encoded stream that stops short.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    switch (client_.version) {
        case HttpVersion::Auto:
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
            break;
        case HttpVersion::Http1Only:
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            break;
        case HttpVersion::Http2Only:
            // Over TLS libcurl still offers http/1.1 as well; the check before
            // the request is sent refuses anything but h2.
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest);
            curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
            break;
    }
    if (client_.accept_invalid_certs) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Trust comes from the context callback: the system's roots, parsed once
    // and shared read-only, plus this call's own roots and identity. curl
    // reads no bundle of its own.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &client_);
    if (request_.form) {
        // The form replaces any body; its content type carries the boundary.
        std::string boundary = new_form_boundary();
        request_.body = encode_multipart_form(std::move(*request_.form), boundary);
        request_.form.reset();
        remove_headers(request_.headers, {"content-type"});
        request_.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    }
    url_ = normalize_url(wire).value_or(wire);
}

Transfer::~Transfer() = default;

void Transfer::start_hop() {
    CURL* e = curl_->easy;
    auto parts = parse_url(url_);
    scheme_ = parts ? parts->scheme : std::string();
    curl_easy_setopt(e, CURLOPT_URL, c_text(url_, "URL"));

    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    const std::string& m = request_.method;
    bool custom = true;
    if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        custom = false;
    } else if (request_.body || m == "POST" || m == "PUT" || m == "PATCH") {
        // A bodiless POST, PUT or PATCH still announces Content-Length: 0.
        // The size alone: a conditional of the body and an empty text would
        // copy the whole body into a temporary first.
        const std::size_t body_size = request_.body ? request_.body->size() : 0;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body ? request_.body->data() : "");
        custom = m != "POST";
    } else {
        custom = m != "GET";
    }
    if (custom) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, c_text(m, "method"));

    curl_slist_free_all(curl_->headers);
    curl_->headers = nullptr;
    curl_->cookie.clear();
    auto add = [this](const std::string& line) { curl_->headers = curl_slist_append(curl_->headers, c_text(line, "header")); };
    for (const auto& [name, value] : request_.headers) {
        if (equals_ignoring_case(name, "cookie") && !value.empty()) {
            // One Cookie field: curl joins these with the cookies that
            // responses of this chain set.
            if (!curl_->cookie.empty()) curl_->cookie += "; ";
            curl_->cookie += value;
            continue;
        }
        // "Name;" is libcurl's way to send a header with an empty value.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    curl_easy_setopt(e, CURLOPT_COOKIE, curl_->cookie.empty() ? nullptr : c_text(curl_->cookie, "cookie"));
    if (!has_header(request_.headers, "expect")) add("Expect:");
    if (has_header(request_.headers, "range") && !has_header(request_.headers, "accept-encoding")) {
        add("Accept-Encoding:");  // a range of the encoded body would be nonsense to decode
    }
    if (request_.body && !has_header(request_.headers, "content-type")) {
        add("Content-Type:");  // the body goes out without a content type of ours
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, curl_->headers);

    if (client_.proxy) {
        if (proxy_applies(*client_.proxy, scheme_)) {
            curl_easy_setopt(e, CURLOPT_PROXY, c_text(client_.proxy->url, "proxy address"));
            if (client_.proxy->username) {
                curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
                curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, c_text(*client_.proxy->username, "proxy credentials"));
                curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, c_text(*client_.proxy->password, "proxy credentials"));
            }
        } else {
            curl_easy_setopt(e, CURLOPT_PROXY, "");  // directly, not even through the system's proxy
        }
    }

    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    auto left = total_timeout_ - used;
    // 0 would mean "no limit" to libcurl.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));

    pending_status_ = 0;
    pending_fields_.clear();
    hop_head_ = false;
    decoder_.reset();
    alpn_refused_.clear();
    curl_->error[0] = '\0';
    {
        std::lock_guard<std::mutex> lock(mu_);
        head_ = ResponseHead{};
        head_.url = url_;
        finished_ = false;
        result_ = CURLE_OK;
        pieces_.clear();
        buffered_ = 0;
        paused_ = false;
        draining_ = false;
        decode_failure_.reset();
    }
    ++urls_requested_;
    loop_.add(e, shared_from_this());
}

std::string Transfer::failure_cause() const {
    if (result_ == CURLE_ABORTED_BY_CALLBACK && client_.version == HttpVersion::Http2Only) {
        return alpn_refused_.empty()
                   ? std::string("HTTP/2 was not negotiated: the server selected no protocol by ALPN")
                   : fmt::format("HTTP/2 was not negotiated: the server selected \"{}\" by ALPN", alpn_refused_);
    }
    if (result_ == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    std::string text = curl_->error[0] != '\0' ? std::string(curl_->error) : curl_easy_strerror(static_cast<CURLcode>(result_));
    if (client_.version == HttpVersion::Http2Only && scheme_ == "http" && !hop_head_ && preface_refused(result_)) {
        // Without TLS there is no negotiation to fail: a server that does not
        // speak HTTP/2 shows it by how it treats the connection preface.
        return "http2 connection preface refused by the server: " + text;
    }
    return text;
}

void Transfer::on_finished(int result) {
    Phase phase;
    {
        std::lock_guard<std::mutex> lock(mu_);
        finished_ = true;
        result_ = result;
        if (result == CURLE_OK && !draining_) check_decoder_end_locked();
        if (!hop_head_ && !head_ready_ && !failure_) {
            failure_ = client_error("error sending request", url_, failure_cause());
        }
        phase = head_ready_ ? Phase::Body : Phase::Head;
    }
    // A hop whose head arrived is settled by on_head(), queued behind this.
    if (phase == Phase::Body || !hop_head_) wake(phase, Wake::Ready, true);
}

void Transfer::on_head() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (cancelled_) return;
    }
    try {
        if (follow_redirect()) {
            start_hop();
            return;
        }
    } catch (const Error& e) {
        loop_.remove(curl_->easy);
        {
            std::lock_guard<std::mutex> lock(mu_);
            failure_ = e.text();
        }
        wake(Phase::Head, Wake::Ready, true);
        return;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    {
        std::lock_guard<std::mutex> lock(mu_);
        bool decoded = false;
        for (const auto& [name, value] : head_.fields) {
            if (name == "content-encoding" && !equals_ignoring_case(value, "identity")) decoded = true;
        }
        bool bodiless = request_.method == "HEAD" || head_.status == 204 || head_.status == 304;
        if (length >= 0 && !decoded && !bodiless) head_.content_length = static_cast<std::uint64_t>(length);
        head_ready_ = true;
    }
    wake(Phase::Head, Wake::Ready, true);
}

bool Transfer::follow_redirect() {
    ResponseHead head;
    {
        std::lock_guard<std::mutex> lock(mu_);
        head = head_;
    }
    if (!is_redirect(head.status) || client_.redirects == RedirectMode::None) return false;
    const std::string* location = nullptr;
    for (const auto& [name, value] : head.fields) {
        if (name == "location") location = &value;
    }
    if (!location) return false;
    std::optional<std::string> target = resolve_wire_url(url_, *location);
    if (!target) return false;
    auto next = parse_url(*target);
    switch (decide_redirect(client_, next ? next->host : std::string(), urls_requested_)) {
        case RedirectDecision::Stop:
            return false;
        case RedirectDecision::TooMany:
            throw Error(client_error("error following redirect", url_, "too many redirects"));
        case RedirectDecision::Follow:
            break;
    }
    auto current = parse_url(url_);
    const bool leaves_https = current && current->scheme == "https" && next && next->scheme != "https";
    if (!next || (next->scheme != "http" && next->scheme != "https") ||
        (client_.https_redirects_only && next->scheme != "https") || (leaves_https && !client_.may_leave_https)) {
        throw Error(client_error("error following redirect", *target, "URL scheme is not allowed"));
    }
    if (head.status == 301 || head.status == 302 || head.status == 303) {
        // As browsers do: the next hop is a GET without the body.
        if (request_.method != "GET" && request_.method != "HEAD") request_.method = "GET";
        request_.body.reset();
        remove_headers(request_.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    if (!current || !same_origin(*current, *next)) {
        // Credentials belong to the origin they were given for: not another
        // server, not another port, and not the same port without TLS.
        if (request_.body_is_credential && (request_.body || request_.form)) {
            throw Error(client_error("error following redirect", *target,
                                     "the request's credentials are not sent to another origin"));
        }
        remove_headers(request_.headers, {"authorization", "cookie", "proxy-authorization"});
        std::erase_if(request_.headers, [&](const auto& h) {
            return std::any_of(request_.secret_headers.begin(), request_.secret_headers.end(),
                               [&](const std::string& n) { return equals_ignoring_case(h.first, n); });
        });
        request_.secret_headers.clear();
    }
    loop_.remove(curl_->easy);
    url_ = *target;
    return true;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->hop_head_) return n;  // trailers
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        std::string code = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1, 3));
        t->pending_status_ = std::strtol(code.c_str(), nullptr, 10);
        t->pending_fields_.clear();
        return n;
    }
    if (line.empty()) {
        if (t->pending_status_ >= 200) {
            t->choose_decoder();
            {
                std::lock_guard<std::mutex> lock(t->mu_);
                t->head_.status = t->pending_status_;
                t->head_.fields = std::move(t->pending_fields_);
            }
            t->hop_head_ = true;
            // Decided after curl's call returns: a redirect changes the handle.
            t->loop_.post([self = t->shared_from_this()] { self->on_head(); });
        }
        t->pending_fields_.clear();
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->pending_fields_.empty()) {
        // A folded continuation of the previous field.
        t->pending_fields_.back().second += ' ';
        t->pending_fields_.back().second += trim_ows(line);
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->pending_fields_.emplace_back(lower_ascii(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    {
        std::lock_guard<std::mutex> lock(t->mu_);
        if (t->cancelled_) return 0;
        // A body that cannot be decoded ends the transfer; a redirect's
        // body, read before the hop is settled, is only dropped.
        if (t->decode_failure_) return t->head_ready_ ? 0 : n;
        if (t->buffered_ >= kMaxBuffered || t->draining_) {
            // curl keeps the piece and hands it over again on resume().
            t->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!t->decoder_) {
            t->pieces_.emplace_back(data, n);
            t->buffered_ += n;
        }
    }
    if (t->decoder_) {
        // The whole piece is taken; what does not fit decoded is held, and
        // the next piece waits in curl until it is decoded.
        t->decoder_->add_input(std::string_view(data, n));
        t->decode_held();
    }
    {
        std::lock_guard<std::mutex> lock(t->mu_);
        if (t->pieces_.empty() && !t->decode_failure_) return n;
        // One wake-up for the pieces of one loop step, after curl returns.
        if (!t->head_ready_ || t->waiting_ != Phase::Body || t->wake_queued_) return n;
        t->wake_queued_ = true;
    }
    t->loop_.post([self = t->shared_from_this()] {
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->wake_queued_ = false;
        }
        self->wake(Phase::Body, Wake::Ready, true);
    });
    return n;
}

int Transfer::on_prerequest(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    if (t->scheme_ != "https") return CURL_PREREQFUNC_OK;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t->curl_->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
        return CURL_PREREQFUNC_ABORT;
    }
    const unsigned char* proto = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &proto, &length);
    if (length == 2 && std::memcmp(proto, "h2", 2) == 0) return CURL_PREREQFUNC_OK;
    t->alpn_refused_.assign(reinterpret_cast<const char*>(proto), length);
    return CURL_PREREQFUNC_ABORT;
}

bool Transfer::ready_locked(Phase phase) const {
    if (phase == Phase::Head) return head_ready_ || failure_.has_value();
    return !pieces_.empty() || (finished_ && !draining_) || decode_failure_.has_value();
}

void Transfer::choose_decoder() {
    if (!client_.decompress || request_.method == "HEAD" || pending_status_ == 204 || pending_status_ == 304) return;
    std::vector<std::string> encodings;
    for (const auto& [name, value] : pending_fields_) {
        if (name == "content-encoding") encodings.push_back(value);
    }
    try {
        decoder_ = ContentDecoder::for_encodings(encodings);
    } catch (const DecodeError& e) {
        std::lock_guard<std::mutex> lock(mu_);
        decode_failure_ = e.what();
    }
}

void Transfer::decode_held() {
    std::size_t room = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (cancelled_ || decode_failure_) return;
        room = buffered_ >= kMaxBuffered ? 0 : kMaxBuffered - buffered_;
    }
    std::vector<std::string> out;
    std::optional<std::string> failure;
    try {
        if (room > 0) decoder_->decode(room, out);
    } catch (const DecodeError& e) {
        failure = e.what();
    }
    const bool pending = !failure && decoder_->has_pending();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& piece : out) {
        buffered_ += piece.size();
        pieces_.push_back(std::move(piece));
    }
    draining_ = pending;
    if (failure) {
        decode_failure_ = std::move(failure);
    } else if (!pending && finished_ && result_ == CURLE_OK) {
        check_decoder_end_locked();
    }
}

void Transfer::check_decoder_end_locked() {
    if (!decoder_ || decode_failure_) return;
    try {
        decoder_->finish();
    } catch (const DecodeError& e) {
        decode_failure_ = e.what();
    }
}

void Transfer::continue_body() {
    if (decoder_) decode_held();
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        resume = paused_ && !draining_ && !cancelled_;
        if (resume) paused_ = false;
    }
    if (resume) loop_.resume(curl_->easy);
    wake(Phase::Body, Wake::Ready, true);
}

void Transfer::wake(Phase phase, Wake why, bool here) {
    std::function<void(Wake, bool)> waiter;
    bool homed = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!waiter_ || (phase != Phase::None && waiting_ != phase)) return;
        homed = waiter_homed_;
        waiter = std::exchange(waiter_, nullptr);
        waiting_ = Phase::None;
    }
    // A call that lives on the loop always goes on here. Any other call's
    // own work (forming the answer) goes back to its executor when many
    // transfers run, so the loop keeps moving everyone's bytes.
    waiter(why, here && (homed || loop_.running() < kResumeOnLoopBelow));
}

void Transfer::arm_deadline(std::uint64_t generation, Clock::time_point deadline) {
    {
        // The timer belongs to the latest wait. A deadline posted by an
        // earlier wait can arrive after a later one has armed its own (the
        // awaiting coroutine may have moved on meanwhile); it must not
        // replace that one.
        std::lock_guard<std::mutex> lock(mu_);
        if (generation_ != generation || !waiter_) return;
    }
    deadline_timer_.expires_at(deadline);
    // The timer does not keep the transfer alive: a transfer dropped earlier
    // takes its timer with it.
    deadline_timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        std::function<void(Wake, bool)> waiter;
        bool homed = false;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            if (!self->waiter_ || self->generation_ != generation) return;
            homed = self->waiter_homed_;
            waiter = std::exchange(self->waiter_, nullptr);
            self->waiting_ = Phase::None;
        }
        waiter(Wake::TimedOut, homed);
    });
}

asio::awaitable<Transfer::Wake> Transfer::wait(Phase phase, std::optional<Clock::time_point> deadline) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Wake)>(
        [this, phase, deadline](auto handler) {
            // These captures live in the awaiting frame, which may be gone
            // as soon as the waiter is published: copy what is needed later.
            std::shared_ptr<Transfer> self = shared_from_this();
            const std::optional<Clock::time_point> until = deadline;
            std::unique_lock<std::mutex> lock(mu_);
            if (cancelled_) {
                lock.unlock();
                complete(std::move(handler), Wake::Cancelled);
                return;
            }
            if (ready_locked(phase)) {
                lock.unlock();
                complete(std::move(handler), Wake::Ready);
                return;
            }
            if (deadline && *deadline <= Clock::now()) {
                lock.unlock();
                complete(std::move(handler), Wake::TimedOut);
                return;
            }
            waiter_homed_ = runs_on(asio::get_associated_executor(handler), loop_.io());
            waiter_ = waiter_for<decltype(handler), Wake>(std::move(handler));
            waiting_ = phase;
            const std::uint64_t generation = ++generation_;
            lock.unlock();
            if (wait_published_hook) wait_published_hook();
            if (until) {
                TransferLoop& loop = self->loop_;
                loop.post([self = std::move(self), generation, d = *until] { self->arm_deadline(generation, d); });
            }
        },
        asio::use_awaitable);
}

asio::awaitable<ResponseHead> Transfer::send(std::optional<Clock::time_point> head_deadline) {
    loop_.post([self = shared_from_this()] { self->start_hop(); });
    Wake why = co_await wait(Phase::Head, head_deadline);
    if (why != Wake::Ready) {
        cancel();
        throw Error("operation timed out");
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_) throw Error(*failure_);
    co_return head_;
}

asio::awaitable<BodyRead> Transfer::read(std::optional<Clock::time_point> deadline) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (cancelled_) co_return BodyRead{{}, false, true};
            if (decode_failure_) throw Error(client_error("error decoding response body", "", *decode_failure_));
            if (!pieces_.empty()) {
                BodyRead out;
                out.pieces.swap(pieces_);
                buffered_ = 0;
                if (paused_ || draining_) loop_.post([self = shared_from_this()] { self->continue_body(); });
                co_return out;
            }
            if (finished_ && !draining_) {
                if (result_ != CURLE_OK) throw Error(client_error("error decoding response body", "", failure_cause()));
                co_return BodyRead{{}, true, false};
            }
        }
        Wake why = co_await wait(Phase::Body, deadline);
        if (why == Wake::TimedOut) {
            cancel();
            throw Error("operation timed out");
        }
    }
}

void Transfer::cancel() {
    std::function<void(Wake, bool)> waiter;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        waiter = std::exchange(waiter_, nullptr);
        waiting_ = Phase::None;
    }
    if (waiter) waiter(Wake::Cancelled, false);
    loop_.post([self = shared_from_this()] {
        self->loop_.remove(self->curl_->easy);
        self->deadline_timer_.cancel();
    });
}

}  // namespace zolvet::http
