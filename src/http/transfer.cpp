/*
 * Runs one HTTP request on libcurl, one hop at a time. The constructor checks the request and sets
 * the options shared by all hops; send() then loops over start_hop, drive and follow_redirect
 * until a response is to be handed back, and read_body() drives the same hop on to its end.
 * drive() is where libcurl runs, and from there the static callbacks write the head, the early
 * body bytes and the refusal reason into the Transfer, which the waiting method reads afterwards.
 * send() has to come before read_body(), because it leaves the final hop in flight for it.
 */
#include "http/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/error.h"
#include "http/host_pattern.h"
#include "http/url.h"

namespace zolvet::http {
namespace {

// libcurl's global state is set up once, before the first handle.
void ensure_curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Large enough that a big body costs few callbacks; the curl tool uses the same.
constexpr long kBufferSize = 102400;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        // strchr also finds the terminating NUL of its set, so a NUL byte must be ruled out before
        // is_token_char sees it.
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
    // The end also loses CR and LF, so a raw header line can be passed in with its line ending.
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

// libcurl calls this while it sets up TLS for a new connection, before the handshake. The last
// argument is the pointer given as CURLOPT_SSL_CTX_DATA, here the client.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* client) {
    const auto* c = static_cast<const HttpClient*>(client);
    apply_to_ssl_context(static_cast<SSL_CTX*>(ssl_ctx), c->extra_roots, c->identity ? &*c->identity : nullptr);
    return CURLE_OK;
}

}  // namespace

// Empty parts are left out together with their punctuation: kind "builder error", no url and cause
// "out of memory" give "builder error: out of memory".
std::string client_error(std::string_view kind, std::string_view url, std::string_view cause) {
    std::string out(kind);
    if (!url.empty()) out += fmt::format(" for url ({})", url);
    if (!cause.empty()) out += fmt::format(": {}", cause);
    return out;
}

// Owns the libcurl handles and the header list. libcurl keeps the address of the error buffer, so
// the object is not copyable and lives behind a unique_ptr. Either handle may be null after a
// failed init, which the constructor of Transfer checks and the destructor allows for.
struct Transfer::Curl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    Curl() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    ~Curl() {
        // The header list belongs to the easy handle until it is gone.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

// The client is held by reference and `this` is given to libcurl as callback data, so both must
// stay alive and at the same address as long as the transfer is used. Options set here hold for
// every hop; whatever depends on the URL, method, body or remaining time is set in start_hop.
Transfer::Transfer(const HttpClient& client, OutgoingRequest request, Clock::time_point start,
                   std::chrono::milliseconds total_timeout)
    : client_(client), request_(std::move(request)), start_(start), total_timeout_(total_timeout) {
    ensure_curl_ready();
    if (auto problem = url_problem(request_.url)) throw Error(client_error("builder error", request_.url, *problem));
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
    curl_ = std::make_unique<Curl>();
    if (!curl_->easy || !curl_->multi) throw Error(client_error("builder error", request_.url, "out of memory"));
    CURL* e = curl_->easy;

    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curl_->error);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
    curl_easy_setopt(e, CURLOPT_USERAGENT, client_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // a cookie store of this call's own
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    // Otherwise a proxy's 200 answer to CONNECT would reach on_header and be taken for the head of
    // the response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (client_.connect_timeout) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_.connect_timeout->count()));
    }
    // With this option libcurl also decodes the body. A caller who names an encoding gets the
    // bytes as sent, and a byte range of a compressed body could be a fragment that does not
    // decode alone.
    if (client_.decompress && !has_header(request_.headers, "accept-encoding") &&
        !has_header(request_.headers, "range")) {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate");
    }
    switch (client_.version) {
        case HttpVersion::Auto:
            // Offers HTTP/2 over TLS and uses HTTP/1.1 for plain http.
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
            break;
        case HttpVersion::Http1Only:
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            break;
        case HttpVersion::Http2Only:
            // Over TLS libcurl still offers http/1.1 as well; the check before
            // the request is sent refuses anything but h2.
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
            // Called once the connection stands but before the request goes out, so a refused
            // protocol costs no sent request.
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest);
            curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
            break;
    }
    if (client_.accept_invalid_certs) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!client_.extra_roots.empty() || client_.identity) {
        // Our roots go into this connection's store only, never a shared cache.
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<HttpClient*>(&client_));
    }
    if (request_.form) {
        // The form replaces any body; its content type carries the boundary.
        std::string boundary = new_form_boundary();
        // Encoded once, so a hop that keeps its body resends the same bytes under the same
        // boundary.
        request_.body = encode_multipart_form(*request_.form, boundary);
        request_.form.reset();
        // A Content-Type from the caller would stand beside ours and could not name the boundary
        // just made.
        remove_headers(request_.headers, {"content-type"});
        request_.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    }
    url_ = normalize_url(request_.url).value_or(request_.url);
}

Transfer::~Transfer() { stop_hop(); }

// Prepares the easy handle for url_ and the present state of request_, clears the results of the
// previous hop and hands the handle to the multi handle. Nothing is sent until drive() runs. The
// previous hop must have been stopped, as an easy handle cannot be added twice.
void Transfer::start_hop() {
    CURL* e = curl_->easy;
    auto parts = parse_url(url_);
    scheme_ = parts ? parts->scheme : std::string();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());

    // The handle is reused, so the last hop's method is undone first. After a POST answered by 302
    // the next hop would otherwise still be set up as a POST.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    const std::string& m = request_.method;
    bool custom = true;
    // HEAD is tested before the body, so a HEAD request goes out without one even if a body was
    // given.
    if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        custom = false;
    } else if (request_.body || m == "POST" || m == "PUT" || m == "PATCH") {
        // A bodiless POST, PUT or PATCH still announces Content-Length: 0.
        const std::string& body = request_.body ? *request_.body : std::string();
        // The explicit size lets a body contain NUL bytes; without it libcurl would measure the
        // data as a C string.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl does not copy this data. It must therefore come from request_.body, which stays
        // in place while the hop runs, and not from the local `body`, which may be a temporary.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body ? request_.body->data() : "");
        // POSTFIELDS turns the request into a POST, so any other method has to be named
        // explicitly: a PUT, or a GET that carries a body.
        custom = m != "POST";
    } else {
        custom = m != "GET";
    }
    if (custom) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());

    // The list of the previous hop can go now: that hop is no longer driven, and the handle gets
    // the new list before it runs again.
    curl_slist_free_all(curl_->headers);
    curl_->headers = nullptr;
    auto add = [this](const std::string& line) { curl_->headers = curl_slist_append(curl_->headers, line.c_str()); };
    for (const auto& [name, value] : request_.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // A header without a value removes libcurl's own. For larger bodies it could otherwise send
    // "Expect: 100-continue" and hold the body back for an interim answer.
    if (!has_header(request_.headers, "expect")) add("Expect:");
    if (request_.body && !has_header(request_.headers, "content-type")) {
        add("Content-Type:");  // the body goes out without a content type of ours
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, curl_->headers);

    if (client_.proxy) {
        // Decided anew for each hop, since a redirect may change the scheme. With no proxy
        // configured the option stays untouched and libcurl follows its environment variables.
        if (proxy_applies(*client_.proxy, scheme_)) {
            curl_easy_setopt(e, CURLOPT_PROXY, client_.proxy->url.c_str());
            if (client_.proxy->username) {
                curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
                curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, client_.proxy->username->c_str());
                curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, client_.proxy->password->c_str());
            }
        } else {
            curl_easy_setopt(e, CURLOPT_PROXY, "");  // directly, not even through the system's proxy
        }
    }

    // All hops share one time budget. With a total of 30000 ms and 12000 ms used by earlier hops,
    // this hop gets 18000 ms; an overspent budget gives 1 ms.
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    auto left = total_timeout_ - used;
    // 0 would mean "no limit" to libcurl.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));

    // Must be cleared before the hop is driven: a head_complete_ left over from a redirect would
    // make send() take the old head for the new one, and early_body_ may hold the redirect's own
    // body.
    head_ = ResponseHead{};
    head_.url = url_;
    pending_status_ = 0;
    pending_fields_.clear();
    head_complete_ = false;
    finished_ = false;
    result_ = CURLE_OK;
    alpn_refused_.clear();
    early_body_.clear();
    curl_->error[0] = '\0';
    // The first URL counts too, so this is 1 when the first redirect is decided.
    ++urls_requested_;
    curl_multi_add_handle(curl_->multi, e);
    in_flight_ = true;
}

// Can be called repeatedly, as in_flight_ lets only the first call remove the handle. Removing a
// hop that has not finished aborts it.
void Transfer::stop_hop() {
    if (in_flight_ && curl_) curl_multi_remove_handle(curl_->multi, curl_->easy);
    in_flight_ = false;
}

// Runs libcurl until `ready` holds, the hop ends, `cancelled` is set or the deadline passes. The
// callbacks run inside curl_multi_perform on the calling thread, so the state they write needs no
// lock.
Transfer::Wait Transfer::drive(const std::function<bool()>& ready, std::optional<Clock::time_point> deadline,
                               const std::atomic<bool>* cancelled) {
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(curl_->multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(curl_->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                finished_ = true;
                result_ = msg->data.result;
            }
        }
        // An error of the multi handle produces no DONE message. It is recorded as a failed hop
        // with its text in the error buffer, where failure_cause() finds it.
        if (mc != CURLM_OK && !finished_) {
            finished_ = true;
            result_ = CURLE_FAILED_INIT;
            std::snprintf(curl_->error, sizeof curl_->error, "%s", curl_multi_strerror(mc));
        }
        // Tested before finished_, because a short response can deliver its head and end within
        // one perform call. send() must see that as a head that arrived.
        if (ready()) return Wait::Ready;
        if (finished_) return Wait::Finished;
        if (cancelled && cancelled->load()) return Wait::Cancelled;
        int wait_ms = 1000;
        if (deadline) {
            // Rounded down to whole milliseconds, so less than 1 ms left already counts as timed
            // out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return Wait::TimedOut;
            // With 300 ms left the wait is 300 ms, with 5000 ms left it is 1000 ms. The cap means
            // that a set `cancelled` flag is noticed within about a second even without wake().
            wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left));
        }
        curl_multi_poll(curl_->multi, nullptr, 0, wait_ms, nullptr);
        if (cancelled && cancelled->load()) return Wait::Cancelled;
    }
}

std::string Transfer::failure_cause() const {
    // Of the callbacks installed here, on_prerequest is the one that aborts with this code, and it
    // is installed for Http2Only.
    if (result_ == CURLE_ABORTED_BY_CALLBACK && client_.version == HttpVersion::Http2Only) {
        return alpn_refused_.empty()
                   ? std::string("HTTP/2 was not negotiated: the server selected no protocol by ALPN")
                   : fmt::format("HTTP/2 was not negotiated: the server selected \"{}\" by ALPN", alpn_refused_);
    }
    // Comes before the error buffer so that libcurl's time limits read the same as the deadlines
    // thrown by send() and read_body().
    if (result_ == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
    if (curl_->error[0] != '\0') return curl_->error;
    return curl_easy_strerror(static_cast<CURLcode>(result_));
}

const ResponseHead& Transfer::send(std::optional<Clock::time_point> head_deadline) {
    for (;;) {
        start_hop();
        Wait w = drive([this] { return head_complete_; }, head_deadline, nullptr);
        if (w == Wait::TimedOut) {
            stop_hop();
            throw Error("operation timed out");
        }
        // The hop ended before a head of status 200 or above was complete, for instance on a
        // failed connection.
        if (!head_complete_) {
            stop_hop();
            throw Error(client_error("error sending request", url_, failure_cause()));
        }
        // On false the hop stays in flight, and read_body() continues it.
        if (!follow_redirect()) break;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    bool decoded = false;
    // The announced length counts encoded bytes, which need not match what the sink receives, so
    // with any encoding other than identity it is left unset.
    for (const auto& [name, value] : head_.fields) {
        if (name == "content-encoding" && !equals_ignoring_case(value, "identity")) decoded = true;
    }
    // These responses may announce the length of a body that is not sent.
    bool bodiless = request_.method == "HEAD" || head_.status == 204 || head_.status == 304;
    if (length >= 0 && !decoded && !bodiless) head_.content_length = static_cast<std::uint64_t>(length);
    return head_;
}

// Returns true once url_ and request_ are rewritten for the next start_hop(). False leaves
// everything as it is and makes the redirect response itself the final one, as with a missing
// Location or one that does not resolve.
bool Transfer::follow_redirect() {
    if (!is_redirect(head_.status) || client_.redirects == RedirectMode::None) return false;
    const std::string* location = nullptr;
    for (const auto& [name, value] : head_.fields) {
        // With several Location fields the last one wins.
        if (name == "location") location = &value;
    }
    if (!location) return false;
    std::optional<std::string> target = resolve_url(url_, *location);
    if (!target) return false;
    auto next = parse_url(*target);
    // The policy is asked before the scheme is checked, so a redirect it stops is handed back even
    // when it points to a scheme other than http or https.
    switch (decide_redirect(client_, next ? next->host : std::string(), urls_requested_)) {
        case RedirectDecision::Stop:
            return false;
        case RedirectDecision::TooMany:
            stop_hop();
            throw Error(client_error("error following redirect", url_, "too many redirects"));
        case RedirectDecision::Follow:
            break;
    }
    if (!next || (next->scheme != "http" && next->scheme != "https")) {
        stop_hop();
        throw Error(client_error("error following redirect", *target, "URL scheme is not allowed"));
    }
    // 307 and 308 skip this step and repeat the method and the body unchanged.
    if (head_.status == 301 || head_.status == 302 || head_.status == 303) {
        // As browsers do: the next hop is a GET without the body.
        if (request_.method != "GET" && request_.method != "HEAD") request_.method = "GET";
        request_.body.reset();
        remove_headers(request_.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    // A change of host or port is enough. The headers are removed from request_ itself, so they
    // stay away even if a later hop returns to the first server.
    auto current = parse_url(url_);
    if (!current || normalize_host(current->host) != normalize_host(next->host) ||
        current->port != next->port) {
        // Credentials the user wrote for one server are not handed to another.
        remove_headers(request_.headers, {"authorization", "cookie", "proxy-authorization"});
    }
    // Drops what is left of the redirect's body and frees the easy handle for the next
    // start_hop().
    stop_hop();
    url_ = *target;
    return true;
}

// Receives one header line per call. Fields gather in pending_fields_ and move to head_ at the
// blank line that ends a head. Every path returns n, since any other count would make libcurl fail
// the transfer.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->head_complete_) return n;  // trailers
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        // The three characters after the first space are the code: "HTTP/1.1 404 Not Found" gives
        // 404, and so does "HTTP/2 404". Without a space the status becomes 0 and the blank line
        // completes no head.
        std::string code = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1, 3));
        t->pending_status_ = std::strtol(code.c_str(), nullptr, 10);
        t->pending_fields_.clear();
        return n;
    }
    if (line.empty()) {
        // Interim responses such as 100 or 103 are discarded, and the next status line starts
        // over.
        if (t->pending_status_ >= 200) {
            t->head_.status = t->pending_status_;
            t->head_.fields = std::move(t->pending_fields_);
            t->head_complete_ = true;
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
    // Split at the first colon, so a URL in the value keeps its own. Names are stored in lower
    // case because send() and follow_redirect() compare them directly.
    t->pending_fields_.emplace_back(lower_ascii(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // The perform call that completes the head can already deliver body bytes, before read_body()
    // has set a sink. They are kept for it in arrival order.
    if (!t->sink_) {
        t->early_body_.emplace_back(data, n);
        return n;
    }
    if (!(*t->sink_)(std::string_view(data, n))) {
        // libcurl reports the short count as a write error; this flag lets read_body() tell a
        // deliberate stop from a failure.
        t->sink_stopped_ = true;
        return 0;  // libcurl ends the transfer
    }
    return n;
}

int Transfer::on_prerequest(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    // Without TLS there is no ALPN result to check; prior knowledge has libcurl speak HTTP/2 from
    // the start.
    if (t->scheme_ != "https") return CURL_PREREQFUNC_OK;
    curl_tlssessioninfo* info = nullptr;
    // `internals` is an SSL pointer only under the OpenSSL backend, so the backend is checked
    // before the cast below.
    if (curl_easy_getinfo(t->curl_->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
        return CURL_PREREQFUNC_ABORT;
    }
    const unsigned char* proto = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &proto, &length);
    // The name has a length and no terminating NUL. "http/1.1" has length 8, fails here and is
    // quoted by failure_cause(); length 0 means that nothing was selected.
    if (length == 2 && std::memcmp(proto, "h2", 2) == 0) return CURL_PREREQFUNC_OK;
    t->alpn_refused_.assign(reinterpret_cast<const char*>(proto), length);
    return CURL_PREREQFUNC_ABORT;
}

BodyEnd Transfer::read_body(const std::function<bool(std::string_view)>& sink,
                            std::optional<Clock::time_point> deadline, const std::atomic<bool>* cancelled) {
    // Bytes that came with the head go out first, or the sink would see the body out of order.
    std::vector<std::string> early = std::move(early_body_);
    early_body_.clear();
    for (const auto& piece : early) {
        if (!sink(piece)) {
            stop_hop();
            return BodyEnd::Stopped;
        }
    }
    sink_ = &sink;
    sink_stopped_ = false;
    // A short response may have finished during send(), which leaves nothing to drive. Otherwise
    // the condition stays false, so the wait ends by completion, deadline or cancellation.
    Wait w = finished_ ? Wait::Finished : drive([] { return false; }, deadline, cancelled);
    // It points to the caller's function object, which need not outlive this call.
    sink_ = nullptr;
    switch (w) {
        case Wait::TimedOut:
            stop_hop();
            throw Error("operation timed out");
        case Wait::Cancelled:
            stop_hop();
            return BodyEnd::Cancelled;
        case Wait::Ready:
        case Wait::Finished:
            break;
    }
    stop_hop();
    // Checked before result_, which holds libcurl's write error after a stop by the sink.
    if (sink_stopped_) return BodyEnd::Stopped;
    if (result_ != CURLE_OK) throw Error(client_error("error decoding response body", "", failure_cause()));
    return BodyEnd::Complete;
}

// Ends only the current poll. drive() goes on waiting unless the `cancelled` flag is set, so set
// the flag first and call this afterwards.
void Transfer::wake() { curl_multi_wakeup(curl_->multi); }

}  // namespace zolvet::http
