// The one place where the sync engine talks HTTP to the cloud service: an
// easy handle per target, run on the blocking pool.
#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/runtime.h"
#include "lib/app.h"
#include "sync/engine/cloud_target.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool is_loopback_host(std::string host) {
    host = lower(std::move(host));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted form.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        std::string_view part(host.data() + start, end - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

// Why the bearer token may not go to `url`, or nothing when it may: only
// encrypted, or in the clear to this machine. A text that is no absolute URL
// never reaches curl, which would guess a scheme for it.
std::optional<TargetError> token_destination_problem(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
    if (!parsed) return TargetError::offline("builder error: out of memory");
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return TargetError::offline(fmt::format("builder error: {}", curl_url_strerror(rc)));
    char* scheme = nullptr;
    char* host = nullptr;
    bool allowed = false;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        std::string s = lower(scheme);
        if (s == "https") {
            allowed = true;
        } else if (s == "http" && curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            allowed = is_loopback_host(host);
        }
    }
    curl_free(scheme);
    curl_free(host);
    if (!allowed) return TargetError::offline("insecure base URL");
    return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Waits until cancelled (by the caller, or because the exchange finished
// first), then raises `flag`.
asio::awaitable<void> raise_when_cancelled(std::shared_ptr<std::atomic<bool>> flag) {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    flag->store(true);
}

}  // namespace

// One exchange on a client's easy handle. Runs on a blocking-pool thread.
class CloudExchange {
public:
    CloudExchange(CloudClient& client, const CloudRequest& request, std::shared_ptr<std::atomic<bool>> abandoned)
        : client_(client), request_(request), abandoned_(std::move(abandoned)) {}

    CloudResponse run() {
        std::lock_guard<std::mutex> lock(client_.mu_);
        if (!client_.easy_) client_.easy_ = curl_easy_init();
        CURL* easy = static_cast<CURL*>(client_.easy_);
        if (!easy) throw TargetError::offline("builder error: the HTTP client could not be created");
        // Keeps the handle's open connection for the target's next exchange.
        curl_easy_reset(easy);

        Slist headers;
        for (const auto& [name, value] : request_.headers) {
            // Never echo the value: it may be the token.
            if (!is_valid_header_value(value)) {
                throw TargetError::offline(fmt::format("builder error: invalid value of header {}", name));
            }
            headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
        }
        if (request_.body) {
            headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
        }
        // curl would otherwise wait for "100 Continue" before a large body.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));

        const auto& settings = client_.settings();
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keep_alive.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keep_alive.count()));
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        if (request_.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            const std::string& body = request_.body ? *request_.body : empty_;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CloudExchange::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CloudExchange::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CloudExchange::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);

        CURLcode rc = curl_easy_perform(easy);
        // Nothing of this call may reach the next one on the same handle.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        if (abandoned_->load()) throw TargetError::offline("request abandoned");
        if (rc == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            response_.status = status;
            return std::move(response_);
        }
        std::string description = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (status_seen_ && head_complete_) {
            // The head arrived; the body broke off or could not be decoded.
            response_.status = last_status_;
            response_.body_failure = description;
            return std::move(response_);
        }
        throw TargetError::offline(description);
    }

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<CloudExchange*>(self_ptr);
        std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            std::size_t blank = line.find(' ');
            if (blank != std::string_view::npos) {
                self->last_status_ = std::atol(std::string(line.substr(blank + 1, 3)).c_str());
                self->status_seen_ = true;
                self->head_complete_ = false;
            }
        } else if (line == "\r\n" || line == "\n") {
            // An interim 1xx head is followed by the real one.
            self->head_complete_ = self->last_status_ >= 200;
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<CloudExchange*>(self_ptr);
        self->response_.body.append(data, size * count);
        return size * count;
    }

    static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<CloudExchange*>(self_ptr);
        return self->abandoned_->load() ? 1 : 0;  // non-zero aborts the transfer
    }

    CloudClient& client_;
    const CloudRequest& request_;
    std::shared_ptr<std::atomic<bool>> abandoned_;
    CloudResponse response_;
    long last_status_ = 0;
    bool status_seen_ = false;
    bool head_complete_ = false;
    const std::string empty_;
};

CloudClient::~CloudClient() {
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

asio::awaitable<CloudResponse> send_cloud_request(lib::App& app, const CloudTarget& target, CloudRequest request) {
    if (auto problem = token_destination_problem(request.url)) throw *problem;
    if (!target.client) throw TargetError::offline("builder error: the target has no HTTP client");

    // A cancelled caller (its scope task stopped) abandons the transfer: the
    // watcher's wait is cancelled with it, raises the flag, and the progress
    // callback ends the transfer within moments instead of at its time limit.
    using namespace asio::experimental::awaitable_operators;
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto client = target.client;
    // `||` waits for the first success, so the exchange hands its failure
    // back as a value and the watcher is cancelled either way.
    using Outcome = std::variant<CloudResponse, TargetError>;
    auto exchange = [client, &request, abandoned]() -> Outcome {
        try {
            return CloudExchange(*client, request, abandoned).run();
        } catch (const TargetError& e) {
            return e;
        }
    };
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    asio::awaitable<Outcome> exchanging = app.runtime().blocking("cloud request", std::move(exchange));
    asio::awaitable<void> watching = raise_when_cancelled(abandoned);
    auto outcome = co_await (std::move(exchanging) || std::move(watching));
    if (outcome.index() != 0) throw TargetError::offline("request abandoned");
    Outcome exchanged = std::move(std::get<0>(outcome));
    if (auto* failure = std::get_if<TargetError>(&exchanged)) throw *failure;
    CloudResponse response = std::move(std::get<CloudResponse>(exchanged));
    co_return response;
}

asio::awaitable<Json> fetch_scope_meta(lib::App& app, const CloudTarget& target) {
    CloudResponse response = co_await send_cloud_request(app, target, cloud_get(target, "meta"));
    co_return read_cloud_reply(response, &decode_json_document);
}

}  // namespace zolvet::sync
