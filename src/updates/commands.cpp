/*
 * Binds command names to handlers that decode the arguments, run the update or extension-bundle
 * operation on the app and turn its outcome into JSON. The decoder specialisations let in.arg
 * build the request structs. Downloads answer with the stored path and byte count, the other
 * commands with null.
 */
#include "updates/commands.h"

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "updates/download.h"
#include "updates/launch/update_launch.h"
#include "lib/path_arg.h"

namespace zolvet::lib {

template <>
struct ArgDecoder<updates::DownloadUpdateRequest> {
    // An array of two to four elements decodes too; without sha256 it passes here, but
    // download_update refuses it before fetching.
    static updates::DownloadUpdateRequest decode(const Json& v) { return updates::decode_update_request(v); }
};

template <>
struct ArgDecoder<updates::DownloadBundleRequest> {
    // Here the array form needs exactly four elements.
    static updates::DownloadBundleRequest decode(const Json& v) { return updates::decode_bundle_request(v); }
};

}  // namespace zolvet::lib

namespace zolvet::updates {

namespace asio = boost::asio;
using lib::Invocation;

namespace {

asio::awaitable<Json> download_update_command(Invocation& in) {
    DownloadUpdateRequest request = in.arg<DownloadUpdateRequest>("request");
    DownloadResult result = co_await download_update(in.app(), std::move(request));
    co_return download_result_json(result);
}

asio::awaitable<Json> download_bundle_command(Invocation& in) {
    DownloadBundleRequest request = in.arg<DownloadBundleRequest>("request");
    DownloadResult result = co_await download_extension_bundle(in.app(), std::move(request));
    co_return download_result_json(result);
}

Json delete_bundle_command(Invocation& in) {
    delete_extension_bundle(in.app(), in.arg<std::string>("slug"));
    return nullptr;
}

Json open_installer_command(Invocation& in) {
    open_update_installer(in.app(), std::string(in.arg<lib::LocalPath>("path")), in.opt<std::string>("expectedVersion"));
    return nullptr;
}

Json quit_command(Invocation& in) {
    quit_for_update(in.app());
    return nullptr;
}

}  // namespace

void register_update_commands(lib::CommandRegistry& commands) {
    commands.bind("download_update", &download_update_command);
    commands.bind("download_extension_bundle", &download_bundle_command);
    // Deleting resolves and removes folders synchronously, so it runs on the blocking pool; the
    // download coroutines send their own file work there.
    commands.bind("delete_extension_bundle", lib::on_blocking_pool(&delete_bundle_command));
    commands.bind("open_update_installer", &open_installer_command);
    commands.bind("quit_for_update", &quit_command);
}

}  // namespace zolvet::updates
