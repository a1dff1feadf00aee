/*
 * Downloads the bridge into memory and reports failures as a FetchFailure value, so the caller has
 * one result to inspect. The address is checked first, then the request is sent, the status judged
 * and the body read up to a size limit. Checking the digest and writing to disk are left to
 * finish_bridge_install.
 */
#include "mcp/bridge_install/fetch.h"

#include <chrono>
#include <memory>

#include "core/error.h"
#include "lib/app.h"
#include "net/http/tls_identity.h"
#include "net/http/transfer.h"
#include "net/http/transfer_loop.h"
#include "net/http/whole_body.h"
#include "updates/download.h"

namespace zolvet::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kFetchLimit{120};
// Ten redirects, as the update downloads: the first address counts as one.
constexpr std::size_t kFetchUrls = 11;

}  // namespace

asio::awaitable<FetchOutcome> fetch_bridge_file(lib::App& app, std::string url) {
    auto settings = app.state<updates::ReleaseSettings>();
    auto loop = app.state<http::TransferLoop>();
    // Both come from the app's shared state; without either there is no download to attempt.
    if (!settings || !loop) co_return FetchFailure::Other;
    try {
        updates::validate_download_url(url, settings->release_hosts);
    } catch (const Error&) {
        co_return FetchFailure::Other;
    }
    http::HttpClient client;
    client.user_agent = std::nullopt;
    client.decompress = false;  // the digest names the bytes as published
    client.max_redirect_urls = kFetchUrls;
    http::TransferGuard guard;
    std::string body;
    try {
        // Inside the try block so that an Error from reading the certificates becomes Other, like
        // a failed transfer.
        if (!settings->extra_roots_pem.empty()) client.extra_roots = http::read_pem_certificates(settings->extra_roots_pem);
        http::OutgoingRequest out;
        out.method = "GET";
        out.url = url;
        guard.transfer = http::Transfer::create(*loop, std::move(client), std::move(out), http::Clock::now(),
                                                std::chrono::duration_cast<std::chrono::milliseconds>(kFetchLimit));
        http::ResponseHead head = co_await guard.transfer->send(std::nullopt);
        // Tested before the range check, which would otherwise turn a 404 into Other and lose the
        // "not published" answer.
        if (head.status == 404) co_return FetchFailure::NotPublished;
        if (head.status < 200 || head.status > 299) co_return FetchFailure::Other;
        http::WholeBody whole = co_await http::read_whole_body(*guard.transfer, kMaxBridgeBytes);
        // Any end but a complete one discards the bytes already received, so a partial body is
        // never returned as the bridge.
        if (whole.end != http::WholeBody::End::Complete) co_return FetchFailure::Other;
        body = std::move(whole.bytes);
    } catch (const Error&) {
        co_return FetchFailure::Other;
    }
    co_return body;
}

}  // namespace zolvet::mcp
