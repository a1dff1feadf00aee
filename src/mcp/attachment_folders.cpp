/*
 * Turns the shell's callback dialogs into coroutines and uses them to change the attachment part
 * of the MCP settings. A command with a dialog first finds the settings path on the blocking pool,
 * then suspends while the dialog is open, then goes back to the pool to save and build its view.
 * Both dialog wrappers share one adapter, in which an answer and a cancellation compete for the
 * waiting handler, so the coroutine resumes once. Removing a folder asks nothing and is an
 * ordinary synchronous call.
 */
#include "mcp/attachment_folders.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/context_hold.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "mcp/settings/settings.h"
#include "platform/shell.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPickerTitle = "Folder agents may attach files from";
constexpr std::string_view kAnyFolderTitle = "Allow attachments from any folder?";
constexpr std::string_view kAnyFolderMessage =
    "Agents connected over MCP will be able to attach images and videos from any folder on this computer to your "
    "tasks and documents (Zolvet's own data folders stay closed). Only images and videos up to 48 MB can be attached.";
// Used both as the button's text and as the answer that counts as consent, so the two uses must
// keep sharing this constant.
constexpr std::string_view kAllow = "Allow";
constexpr std::string_view kCancel = "Cancel";

using DialogAnswer = std::optional<std::string>;
using OpenDialog = std::function<void(std::function<void(DialogAnswer)>)>;

// The awaiting handler of one dialog: completed once, by the dialog's
// answer or by a cancellation, whichever comes first.
template <class Handler>
struct PendingDialog : std::enable_shared_from_this<PendingDialog<Handler>> {
    explicit PendingDialog(Handler h) : handler(std::move(h)) {}
    void complete(DialogAnswer answer) {
        std::optional<Handler> taken;
        {
            // The lock settles the race between answer and cancellation: the first caller moves
            // the handler out and leaves the member empty, and a later one returns without effect.
            // Posting happens after the lock is released.
            std::lock_guard<std::mutex> lock(mu);
            if (!handler) return;
            taken.emplace(std::move(*handler));
            handler.reset();
        }
        // Released after `executor`: the coroutine may end before this returns.
        ContextHold hold(asio::get_associated_executor(*taken));
        // Fetched before the handler is moved into the lambda, because a moved-from handler can no
        // longer be asked for its executor.
        auto executor = asio::get_associated_executor(*taken);
        // Posted, not called: complete() may run on whatever thread the dialog answers from, and
        // the coroutine has to resume on its own executor.
        asio::post(executor, [h = std::move(*taken), answer = std::move(answer)]() mutable { std::move(h)(answer); });
    }
    std::mutex mu;
    std::optional<Handler> handler;  // empty once completed
};

asio::awaitable<DialogAnswer> await_dialog(OpenDialog open) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(DialogAnswer)>(
        [](auto handler, OpenDialog open) {
            // Read before the handler is moved into the shared state on the next line.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto pending = std::make_shared<PendingDialog<decltype(handler)>>(std::move(handler));
            if (slot.is_connected()) {
                // The slot holds only a weak pointer, so it does not prolong the state's life. A
                // cancellation that arrives after the dialog has dropped its callback finds
                // nothing to complete.
                slot.assign([weak = std::weak_ptr(pending)](asio::cancellation_type) {
                    if (auto p = weak.lock()) p->complete(std::nullopt);
                });
            }
            // This callback owns the state while the dialog is open. A cancellation does not close
            // the dialog here; an answer given later still reaches complete() and is dropped
            // there.
            open([pending](DialogAnswer answer) { pending->complete(std::move(answer)); });
        },
        asio::use_awaitable, std::move(open));
}

Json settings_view_now(lib::App& app) { return mcp_settings_view(load_mcp_settings(app)); }

}  // namespace

asio::awaitable<DialogAnswer> await_folder_pick(platform::Shell* shell, std::string title) {
    if (!shell) co_return std::nullopt;
    // Named before the co_await: GCC 12 would destroy a temporary there twice.
    OpenDialog open = [shell, title = std::move(title)](std::function<void(DialogAnswer)> done) mutable {
        // The title is moved out, so this opener is good for one call, which is what await_dialog
        // makes.
        shell->pick_folder(std::move(title), std::move(done));
    };
    co_return co_await await_dialog(std::move(open));
}

asio::awaitable<DialogAnswer> await_warning(platform::Shell* shell, std::string title, std::string message,
                                            std::string ok, std::string cancel) {
    if (!shell) co_return std::nullopt;
    OpenDialog open = [shell, title = std::move(title), message = std::move(message), ok = std::move(ok),
                       cancel = std::move(cancel)](std::function<void(DialogAnswer)> done) mutable {
        shell->confirm_warning(std::move(title), std::move(message), std::move(ok), std::move(cancel), std::move(done));
    };
    co_return co_await await_dialog(std::move(open));
}

std::optional<std::string> canonical_folder_text(const std::string& picked) {
    if (picked.empty()) return std::nullopt;
    std::error_code ec;
    // Needs an existing path and resolves links and dot segments: without links, /data/a/../b is
    // stored as /data/b. The error_code form makes a folder that has vanished an ordinary "none"
    // instead of an exception.
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(picked), ec);
    if (ec) return std::nullopt;
    return utf8_lossy(canonical.native());
}

// The settings file of the account open when a dialog opens: the answer
// lands there even when the account was switched while the dialog waited.
asio::awaitable<std::filesystem::path> settings_path_now(lib::App& app, std::string_view what) {
    auto locate = [&app] { return mcp_settings_path(app); };  // named: GCC 12 and lambdas inside co_await
    co_return co_await app.runtime().blocking(what, std::move(locate));
}

asio::awaitable<Json> mcp_attachment_folder_add(lib::Invocation& call) {
    lib::App& app = call.app();
    std::filesystem::path path = co_await settings_path_now(app, "mcp_attachment_folder_add");
    std::string title(kPickerTitle);
    DialogAnswer picked = co_await await_folder_pick(app.shell(), std::move(title));
    // The references point into this coroutine's frame, so the job must be awaited here and not
    // handed on to outlive it. Resolving the folder touches the disk, which is why it happens
    // inside the job too.
    auto save = [&app, &picked, &path] {
        std::optional<std::string> folder = picked ? canonical_folder_text(*picked) : std::nullopt;
        // Cancelled, no local path, or gone meanwhile: nothing is changed or saved.
        if (!folder) return settings_view_now(app);
        return mcp_settings_view(update_mcp_settings_file(
            path, [&](McpSettings& settings) { add_attachment_folder(settings, *folder); }));
    };
    co_return co_await app.runtime().blocking("mcp_attachment_folder_add", save);
}

Json mcp_attachment_folder_remove(lib::Invocation& call) {
    auto folder = call.arg<std::string>("folder");
    // Byte for byte: the interface passes the text as the view lists it.
    return mcp_settings_view(update_mcp_settings(call.app(), [&](McpSettings& settings) {
        // Erases every entry equal to the text. A folder that is not listed leaves the list as it
        // was and is no error.
        std::erase(settings.attachment_folders, folder);
    }));
}

asio::awaitable<Json> mcp_attachment_any_folder_set(lib::Invocation& call) {
    lib::App& app = call.app();
    const bool enabled = call.arg<bool>("enabled");
    std::filesystem::path path = co_await settings_path_now(app, "mcp_attachment_any_folder_set");
    // Switching off needs no consent and is saved at once; switching on starts unconfirmed and
    // depends on the dialog.
    bool confirmed = !enabled;
    if (enabled) {
        // Asked every time, also when the flag is already on.
        std::string title(kAnyFolderTitle), message(kAnyFolderMessage), ok(kAllow), cancel(kCancel);
        DialogAnswer pressed =
            co_await await_warning(app.shell(), std::move(title), std::move(message), std::move(ok), std::move(cancel));
        // An empty answer never equals the text, so a missing shell, a cancelled wait and a
        // dismissed dialog all count as refusal.
        confirmed = pressed == kAllow;
    }
    auto save = [&app, &path, enabled, confirmed] {
        // A refusal leaves the flag untouched: declining while it is already on does not switch it
        // off.
        if (!confirmed) return settings_view_now(app);
        return mcp_settings_view(
            update_mcp_settings_file(path, [&](McpSettings& settings) { settings.attachment_any_folder = enabled; }));
    };
    co_return co_await app.runtime().blocking("mcp_attachment_any_folder_set", save);
}

}  // namespace zolvet::mcp
