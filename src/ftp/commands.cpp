#include "ftp/commands.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "ftp/health/health.h"
#include "ftp/remote_ops.h"
#include "ftp/local/local_pane.h"
#include "ftp/export/export.h"
#include "ftp/local_text.h"
#include "ftp/text_files.h"
#include "ftp/sessions.h"
#include "ftp/transfers/chunked.h"
#include "ftp/transfers/registry.h"
#include "ftp/transfers/transfers.h"
#include "ftp/vault/vault_connect.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::ftp {

namespace asio = boost::asio;

namespace {

asio::awaitable<Json> ftp_connect(lib::Invocation& in) {
    FtpConnectionConfig config;
    std::string conn_id = in.arg<std::string>("connId");
    config.protocol = in.arg<std::string>("protocol");
    config.host = in.arg<std::string>("host");
    config.port = in.arg<std::uint16_t>("port");
    config.username = in.arg<std::string>("username");
    if (auto password = in.opt<std::string>("password")) config.password = WipedString(password->data(), password->size());
    if (auto key = in.opt<std::string>("privateKey")) config.private_key = WipedString(key->data(), key->size());
    if (auto phrase = in.opt<std::string>("passphrase")) config.passphrase = WipedString(phrase->data(), phrase->size());
    std::string home = co_await open_ftp_session(in.app(), conn_id, std::move(config));
    Json out = Json::object();
    out["home"] = home;
    co_return out;
}

asio::awaitable<Json> ftp_disconnect(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    try {
        abort_chunked_uploads(conn_id);
        if (std::optional<SessionHandle> removed = FtpSessions::instance().remove(conn_id)) {
            co_await close_ftp_session(std::move(*removed));
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(task_failed("disconnect", e));
    }
    co_return nullptr;
}

asio::awaitable<Json> ftp_disconnect_all(lib::Invocation&) {
    try {
        abort_chunked_uploads(std::nullopt);
        for (auto& [conn_id, session] : FtpSessions::instance().snapshot()) {
            if (std::optional<SessionHandle> removed = FtpSessions::instance().remove(conn_id)) {
                co_await close_ftp_session(std::move(*removed));
            }
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(task_failed("disconnect", e));
    }
    co_return nullptr;
}

}  // namespace

void register_ftp_commands(lib::CommandRegistry& commands) {
    commands.bind("ftp_connect", &ftp_connect);
    commands.bind("ftp_connect_vault", &ftp_connect_vault);
    commands.bind("ftp_disconnect", &ftp_disconnect);
    commands.bind("ftp_disconnect_all", &ftp_disconnect_all);
    commands.bind("ftp_list_dir", &ftp_list_dir);
    commands.bind("ftp_mkdir", &ftp_mkdir);
    commands.bind("ftp_rename", &ftp_rename);
    commands.bind("ftp_delete", &ftp_delete);
    commands.bind("ftp_chmod", &ftp_chmod);
    commands.bind("ftp_check", &ftp_check);
    register_transfer_commands(commands);
    register_local_pane_commands(commands);
    register_text_file_commands(commands);
    register_local_text_commands(commands);
    register_export_commands(commands);
}

void on_ftp_setup(lib::App& /*app*/) {
    // Transfer ids are never reused, so nothing else would remove them:
    // a killed run's uploaded bytes would stay for good.
    std::size_t removed = remove_orphan_staging_files(staging_folder());
    if (removed > 0) log::info("ftp", "ftp: removed {} staging file(s) of uploads a previous run left", removed);
}

void on_ftp_exit(lib::App& app) {
    // Running transfers stop at their next read or write and report their
    // end, so the host can finish instead of waiting for a long copy.
    cancel_all_transfers();
    // Open chunked uploads hold their session's handle; they are given up
    // now, while the runtime that owns its socket still runs.
    // Their SFTP closes, and the give-up of those a chunk call still holds,
    // are waited for (briefly), or the runtime could stop while one is in
    // flight and a staged file stay behind.
    auto closes = std::make_shared<CloseWaiter>();
    give_up_chunked_uploads(&app, [](const ChunkedUpload&) { return true; }, closes, true);
    closes->wait_for(std::chrono::seconds(2));
    stop_ftp_health(app);
    // The sessions' sockets belong to the runtime's io_context: they are
    // released here, before it goes, not with the registry at process end.
    // An operation still running keeps its own handle until it is cancelled.
    for (auto& [conn_id, session] : FtpSessions::instance().snapshot()) FtpSessions::instance().remove(conn_id);
}

}  // namespace zolvet::ftp
