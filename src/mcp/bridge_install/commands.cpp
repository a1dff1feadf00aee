/*
 * Runs the status and install commands as coroutines: disk work goes to the blocking pool, and the
 * download is awaited between two such steps. One gate shared by both commands is held across
 * these awaits, from before staging is touched until the final status has been read. Errors that
 * carry an install code reach the caller unchanged, while other exceptions from an install step
 * are replaced by a general code.
 */
#include "mcp/bridge_install/commands.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <system_error>

#include "core/app_identity.h"
#include "core/async_lock.h"
#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "mcp/bridge_install/bridge_install.h"
#include "mcp/bridge_install/fetch.h"
#include "updates/download.h"

namespace zolvet::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// One install or status at a time: a status query clears what an
// interrupted install left in .staging, so it must never run beside one.
AsyncLock& bridge_gate() {
    // Created on first use and shared by the whole process, so the two commands exclude each other
    // whichever app handle they get.
    static AsyncLock gate;
    return gate;
}

asio::awaitable<Json> mcp_bridge_status(lib::Invocation& in) {
    lib::App& app = in.app();
    const fs::path dir = bridge_dir(app);
    // Lives until the coroutine ends, so the gate stays closed while the pool does the work.
    AsyncLock::Guard held = co_await bridge_gate().lock();
    auto work = [&dir] {
        remove_bridge_staging(dir);
        return bridge_status_json(bridge_status(dir, kAppVersion));
    };
    Json status = co_await app.runtime().blocking("mcp_bridge_status", std::move(work));
    co_return status;
}

// Runs one blocking install step; a failure that is not an install code
// (the step broke) reads as a failed download.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> install_step(lib::App& app, F work) {
    // An Error such as bridge_checksum_mismatch passes through, whereas a std::bad_alloc, for
    // example, comes out as bridge_download_failed.
    auto guarded = [work = std::move(work)]() mutable {
        try {
            return work();
        } catch (const Error&) {
            throw;
        } catch (const std::exception&) {
            throw Error("bridge_download_failed");
        }
    };
    co_return co_await app.runtime().blocking("mcp_bridge_install", std::move(guarded));
}

asio::awaitable<Json> mcp_bridge_install(lib::Invocation& in) {
    lib::App& app = in.app();
    const fs::path dir = bridge_dir(app);
    auto make_dir = [&dir] {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw Error("Could not create the bridge directory: " + ec.message());
    };
    co_await app.runtime().blocking("mcp_bridge_install", std::move(make_dir));
    const std::string version(kAppVersion);
    auto settings = app.state<updates::ReleaseSettings>();
    // Without release settings the base is empty. The install then still ends in order, because
    // fetch_bridge_file looks up the same settings and answers Other.
    const std::string base_url = settings ? settings->bridge_base_url : std::string();

    AsyncLock::Guard held = co_await bridge_gate().lock();
    const std::optional<std::string_view> digest = expected_bridge_digest();
    // Throws before staging is emptied when this build has no digest or the platform has no asset.
    std::string url = bridge_download_url(base_url, version, digest);
    co_await install_step(app, [&dir] { prepare_bridge_staging(dir); });
    FetchOutcome outcome = co_await fetch_bridge_file(app, std::move(url));
    if (auto* failure = std::get_if<FetchFailure>(&outcome)) {
        const FetchFailure kind = *failure;
        // The step always throws, so the command ends at this await and the code below can count
        // on having bytes. It runs on the pool because it removes files.
        co_await install_step(app, [&dir, kind] { fail_bridge_fetch(dir, kind); });
    }
    auto finish = [&dir, &version, &outcome, &digest] {
        finish_bridge_install(dir, version, std::get<std::string>(outcome), *digest);
        // Read back from disk and not assumed: if the record of a first install could not be
        // written, the answer is "not_installed" although the program is there.
        return bridge_status_json(bridge_status(dir, version));
    };
    Json status = co_await install_step(app, std::move(finish));
    co_return status;
}

}  // namespace

void register_bridge_install_commands(lib::CommandRegistry& commands) {
    commands.bind("mcp_bridge_status", &mcp_bridge_status);
    commands.bind("mcp_bridge_install", &mcp_bridge_install);
}

}  // namespace zolvet::mcp
