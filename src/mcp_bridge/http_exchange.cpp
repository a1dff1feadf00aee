/*
 * Runs one HTTP POST at a time per exchange on libcurl's multi interface, which lets a blocking
 * caller stop as soon as the head is there and fetch the body later. send sets up the transfer and
 * waits for the head; the caller then uses read_all for a whole body or read for pieces. All three
 * advance the transfer through drive, during which libcurl calls on_header and on_body to fill the
 * state in Handles. A full buffer pauses the transfer until the reader has emptied it.
 */
#include "mcp_bridge/http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/ascii.h"
#include "core/c_text.h"

namespace zolvet::mcp_bridge {

namespace {

// Body bytes held for the reader before curl is paused: the reader takes
// 8 KiB at a time, so this only smooths the network's pieces.
constexpr std::size_t kMaxBuffered = 256 * 1024;

// Accepts tab and 0x20 to 0x7E; a line feed, DEL or a byte from 0x80 up refuses the whole value.
bool valid_header_value(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// One connection cache for every exchange of the process: a message after
// a plain answer goes out on the connection that answer came on, whichever
// thread ran the earlier exchange.
class SharedConnections {
public:
    SharedConnections() : share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedConnections::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedConnections::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    CURLSH* get() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedConnections*>(self)->mu_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedConnections*>(self)->mu_[index(data)].unlock();
    }
    // There is one mutex for each kind of data libcurl locks; a value outside the array falls back
    // to the first.
    static std::size_t index(curl_lock_data data) {
        return static_cast<std::size_t>(data) < kLocks ? static_cast<std::size_t>(data) : 0;
    }
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    std::mutex mu_[kLocks];
    CURLSH* share_;  // lives as long as the process: relay threads use it until the end
};

SharedConnections* shared_connections() {
    // Never deleted, since detached relay threads may still use it while the process ends. The
    // first call must come after init_http_clients, an order run_bridge keeps.
    static SharedConnections* shared = new SharedConnections();
    return shared;
}

}  // namespace

struct Exchange::Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;  // curl reads the request body from here while it runs

    // Filled by curl's callbacks on the thread that drives the transfer.
    std::string buffered;
    std::size_t taken = 0;  // bytes of `buffered` already read
    bool paused = false;
    bool head_complete = false;
    long status = 0;
    std::optional<std::string> content_type;
    bool done = false;
    CURLcode result = CURLE_OK;

    // The easy handle leaves the multi handle before either is freed, and the header list goes
    // last because the easy handle still points to it.
    ~Handles() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    std::size_t available() const { return buffered.size() - taken; }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* h = static_cast<Handles*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response head (after an interim 1xx one): start afresh.
            h->content_type.reset();
        } else if (trim_blanks(line).empty()) {
            long code = 0;
            curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
            // A 1xx head also ends with a blank line but leaves head_complete false, so send keeps
            // waiting for the final answer: 100 is passed over, 200 is accepted.
            if (code >= 200) {
                h->status = code;
                h->head_complete = true;
            }
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            if (ascii_iequals(trim_blanks(line.substr(0, colon)), "content-type")) {
                h->content_type = std::string(trim_blanks(line.substr(colon + 1)));
            }
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* h = static_cast<Handles*>(self);
        // Pausing takes nothing from this piece: libcurl keeps it and hands it over again after
        // the pause. The test comes before the append, so the buffer can pass 256 KiB by part of
        // one piece.
        if (h->available() >= kMaxBuffered) {
            h->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (h->taken > 0 && h->taken == h->buffered.size()) {
            h->buffered.clear();
            h->taken = 0;
        }
        h->buffered.append(data, size * count);
        return size * count;
    }
};

ClientConfig request_client() { return ClientConfig{}; }

ClientConfig stream_client() {
    ClientConfig config;
    config.kind = ClientKind::Stream;
    return config;
}

std::optional<std::string> init_http_clients() {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The zlib feature covers both gzip and deflate; without these two features the request client
    // could not decode the encodings it asks for.
    if (!info || !(info->features & CURL_VERSION_LIBZ) || !(info->features & CURL_VERSION_BROTLI)) {
        return std::string("libcurl cannot decode gzip, deflate and Brotli bodies");
    }
    return std::nullopt;
}

Exchange::Exchange(const ClientConfig& client) : client_(client), handles_(std::make_unique<Handles>()) {}

Exchange::~Exchange() = default;

// Each round lets libcurl move data and run the callbacks, notes the end of the transfer, then
// tests ready(). True does not mean success, since it also covers a transfer that ended in error;
// callers look at done, result or head_complete.
template <class Ready>
bool Exchange::drive(Ready ready, std::optional<Clock::time_point> deadline) {
    Handles& h = *handles_;
    for (;;) {
        int running = 0;
        curl_multi_perform(h.multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                h.done = true;
                h.result = msg->data.result;
            }
        }
        if (ready() || h.done) return true;
        int wait_ms = 1000;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            // Waits at most a second per round: with 250 ms left it waits up to 250, with 40000
            // left up to 1000. Activity on the connection ends the wait sooner.
            wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
        }
        curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
    }
}

std::optional<AnswerHead> Exchange::send(const ClientConfig& client, std::string_view url, const Headers& headers,
                                         std::string_view body, std::unique_ptr<Exchange>& exchange) {
    // Cleared first, so each failure below leaves the caller with no exchange.
    exchange.reset();
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Exchange> ex(new Exchange(client));
    Handles& h = *ex->handles_;
    h.multi = curl_multi_init();
    h.easy = curl_easy_init();
    if (!h.multi || !h.easy) return std::nullopt;
    // A header value the client cannot send as it is (a line break would
    // start another header) fails the exchange instead of going out.
    for (const auto& [name, value] : headers) {
        if (!valid_header_value(value)) return std::nullopt;
        // libcurl sends no header for "Name:" with nothing after it; "Name;" is its form for
        // sending an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        const char* text = c_text_or_null(line);
        if (!text) return std::nullopt;
        curl_slist* next = curl_slist_append(h.headers, text);
        if (!next) return std::nullopt;
        h.headers = next;
    }
    // No "Expect: 100-continue" round trip before the body.
    curl_slist* next = curl_slist_append(h.headers, "Expect:");
    if (!next) return std::nullopt;
    h.headers = next;
    h.body.assign(body);

    CURL* e = h.easy;
    const std::string url_text(url);
    const char* url_c = c_text_or_null(url_text);
    if (!url_c) return std::nullopt;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url_c) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, h.body.data()) == CURLE_OK;
    // The size is given explicitly because libcurl would otherwise measure the body as a C string,
    // up to the first zero byte.
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers) == CURLE_OK;
    // The token goes to the checked endpoint and nowhere else: no proxy, no
    // redirect, plain HTTP only.
    ok = ok && curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Each exchange has its own multi handle, whose connections would end with it; the shared
    // cache lets them live on for the next message.
    if (CURLSH* share = shared_connections()->get()) ok = ok && curl_easy_setopt(e, CURLOPT_SHARE, share) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Handles::on_header) == CURLE_OK;
    // libcurl keeps this address. Handles sits on the heap, so it stays valid while the exchange
    // changes owner and thread.
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, &h) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Handles::on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &h) == CURLE_OK;
    if (client.kind == ClientKind::Request) {
        ok = ok && curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br") == CURLE_OK;
    } else {
        ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count())) ==
                       CURLE_OK;
    }
    if (!ok || curl_multi_add_handle(h.multi, e) != CURLM_OK) return std::nullopt;

    std::optional<Clock::time_point> deadline;
    if (client.kind == ClientKind::Request) deadline = start + client.head_timeout;
    // Returns once the head is complete; body bytes that came along already wait in `buffered`.
    if (!ex->drive([&h] { return h.head_complete; }, deadline)) return std::nullopt;
    if (!h.head_complete) return std::nullopt;  // ended before an answer arrived
    AnswerHead head{h.status, h.content_type};
    exchange = std::move(ex);
    return head;
}

std::optional<std::string> Exchange::read_all(std::size_t limit) {
    Handles& h = *handles_;
    std::optional<Clock::time_point> deadline;
    // One limit for the whole body, unlike read(), which starts a new one on each call.
    if (client_.kind == ClientKind::Request) deadline = Clock::now() + client_.body_timeout;
    std::string out;
    for (;;) {
        // A short body may have arrived entirely during send; then done is already set and this
        // returns without waiting.
        if (!drive([&h] { return h.paused; }, deadline)) return std::nullopt;
        // Checked on every piece, before it is kept: curl pauses after 256
        // KiB, so no more than that is ever held beyond the limit.
        if (h.available() > limit - out.size()) return std::nullopt;
        // The check above keeps out.size() at or below limit, so its subtraction cannot wrap. With
        // a limit of 300 KiB and 256 KiB kept, the next round may add 44 KiB.
        out.append(h.buffered, h.taken);
        h.buffered.clear();
        h.taken = 0;
        if (h.paused) {
            // Reset first: curl_easy_pause may call on_body at once, and that call can set the
            // flag again. The buffer is emptied beforehand because a full one would only pause the
            // transfer anew.
            h.paused = false;
            curl_easy_pause(h.easy, CURLPAUSE_CONT);
            continue;
        }
        if (h.done) {
            if (h.result != CURLE_OK) return std::nullopt;
            out.append(h.buffered, h.taken);
            h.buffered.clear();
            h.taken = 0;
            return out;
        }
    }
}

ssize_t Exchange::read(char* buffer, std::size_t size) {
    Handles& h = *handles_;
    std::optional<Clock::time_point> deadline;
    if (client_.kind == ClientKind::Request) deadline = Clock::now() + client_.body_timeout;
    if (h.available() == 0) {
        if (h.paused) {
            h.paused = false;
            curl_easy_pause(h.easy, CURLPAUSE_CONT);
        }
        if (!h.done && !drive([&h] { return h.available() > 0; }, deadline)) return -1;
    }
    // Reached with nothing left to hand out, so bytes that arrived before a failure are delivered
    // before the -1.
    if (h.available() == 0) return h.done && h.result == CURLE_OK ? 0 : -1;
    std::size_t n = std::min(size, h.available());
    std::memcpy(buffer, h.buffered.data() + h.taken, n);
    h.taken += n;
    return static_cast<ssize_t>(n);
}

}  // namespace zolvet::mcp_bridge
