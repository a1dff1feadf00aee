#include "mcp/tools/media_host.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "core/error.h"
#include "core/utf8_check.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"
#include "mcp/settings/settings.h"
#include "net/http/multipart.h"
#include "net/http/transfer.h"
#include "net/http/transfer_loop.h"
#include "net/http/whole_body.h"
#include "sync/engine/engine.h"
#include "sync/engine/token_destination.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;

std::atomic<std::int64_t> g_upload_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kAttachmentUploadLimit).count()};

// The storage answers with a short JSON object: a body far past that is
// not collected, whatever the service sends.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// One exchange as a plain value, carried back to the caller's executor.
struct Exchanged {
    std::optional<std::string> failure;  // no answer head arrived
    long status = 0;
    std::string body;
    bool body_readable = true;
};

asio::awaitable<Exchanged> exchange(std::shared_ptr<http::Transfer> transfer) {
    Exchanged out;
    http::ResponseHead head;
    try {
        head = co_await transfer->send(std::nullopt);
    } catch (const Error& e) {
        out.failure = e.text();
        co_return out;
    }
    out.status = head.status;
    try {
        http::WholeBody body = co_await http::read_whole_body(*transfer, kMaxReplyBytes);
        out.body = std::move(body.bytes);
        out.body_readable = body.end != http::WholeBody::End::TooLarge;
    } catch (const Error&) {
        // The head arrived; a body that broke off counts as none.
        out.body_readable = false;
    }
    co_return out;
}

class AppMediaHost final : public MediaHost {
public:
    explicit AppMediaHost(lib::App& app) : app_(app), limit_(g_upload_limit_ms.load()) {}

    std::vector<std::string> attachment_folders() override { return load_mcp_settings(app_).attachment_folders; }
    bool attachment_any_folder() override { return load_mcp_settings(app_).attachment_any_folder; }

    std::vector<std::filesystem::path> own_data_folders() override {
        std::vector<std::filesystem::path> dirs = fs_guard::own_data_dirs(app_);
        if (!app_.paths().data_dir.empty()) dirs.push_back(app_.paths().data_dir / "logs");
        return dirs;
    }

    std::optional<CloudCredentials> cloud_credentials() override {
        auto engine = app_.state<sync::EngineState>();
        if (!engine) return std::nullopt;
        auto auth = sync::clone_sync_auth(*engine);
        if (!auth) return std::nullopt;
        return CloudCredentials{std::move(auth->base_url), std::move(auth->bearer_token)};
    }

    asio::awaitable<UploadOutcome> upload_attachment(std::string url, std::string token,
                                                     AttachmentUpload upload) override {
        // The account's token goes out encrypted, or in the clear only to
        // this machine; anywhere else no request is made at all.
        sync::TokenDestination destination;
        try {
            destination = sync::check_token_destination(url);
        } catch (const Error& e) {
            co_return e.text();
        }
        auto loop = app_.state<http::TransferLoop>();
        if (!loop) co_return std::string("the transfer loop is not running");

        http::OutgoingRequest request;
        request.method = "POST";
        request.url = std::move(url);
        request.headers.emplace_back("Authorization", "Bearer " + token);
        std::vector<http::FormField> form;
        form.push_back({"file", std::move(upload.data), upload.name + ".bin", "application/octet-stream"});
        form.push_back({"name", upload.name, std::nullopt, std::nullopt});
        form.push_back({"mime", upload.mime, std::nullopt, std::nullopt});
        form.push_back({"size", std::to_string(upload.size), std::nullopt, std::nullopt});
        form.push_back({"doc_uid", upload.doc_uid, std::nullopt, std::nullopt});
        form.push_back({"scope_type", upload.scope_type, std::nullopt, std::nullopt});
        if (upload.team_id) form.push_back({"team_id", *upload.team_id, std::nullopt, std::nullopt});
        request.form = std::move(form);

        // A client of its own: no user preference, shared connection or
        // cookie, and no redirect, so the token never reaches a host the
        // base URL does not name.
        http::HttpClient client;
        client.user_agent.reset();
        client.redirects = http::RedirectMode::None;
        sync::route_loopback_directly(client, destination);

        const auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<http::Transfer> transfer;
        try {
            transfer = http::Transfer::create(*loop, std::move(client), std::move(request), http::Clock::now(),
                                              std::chrono::milliseconds(limit_));
        } catch (const Error& e) {
            co_return e.text();
        }
        http::TransferGuard guard{transfer};
        Exchanged got = co_await exchange(transfer);
        // The transfer may resume us on the loop thread: go on where the call started.
        co_await asio::post(executor, asio::use_awaitable);
        if (got.failure) co_return std::move(*got.failure);
        // A body that cannot be read as text counts as empty.
        if (!got.body_readable || !is_valid_utf8(got.body)) got.body.clear();
        co_return StorageAnswer{got.status, std::move(got.body)};
    }

private:
    lib::App& app_;
    std::int64_t limit_;
};

}  // namespace

std::shared_ptr<MediaHost> app_media_host(lib::App& app) { return std::make_shared<AppMediaHost>(app); }

void set_attachment_upload_limit_for_test(std::chrono::milliseconds limit) { g_upload_limit_ms = limit.count(); }

}  // namespace zolvet::mcp
