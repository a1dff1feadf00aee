#include "generated/plugins.h"

#include <memory>
#include <string>

#include "core/app_identity.h"
#include "core/error.h"
#include "generated/acl.h"
#include "generated/fs_plugin.h"
#include "generated/fs_scope.h"

namespace zolvet::generated {
namespace {

using lib::App;
using lib::Call;
using lib::Invocation;

using Body = std::function<Json(Invocation&)>;

// Runs one body and answers the call exactly once, as the dispatcher does
// for the program's own commands.
void answer(App& app, Call& call, const Body& body) { lib::run_handler(app, body, call); }

// File work belongs on the blocking pool; the whole call runs there, so the
// coroutine holds no worker while the file system answers.
boost::asio::awaitable<void> run_fs_call(App& app, FsCommand run, decltype(Admission::scope) scope, Call call) {
    const lib::CoroutineBody body = [run, &scope](Invocation& in) -> boost::asio::awaitable<Json> {
        co_return co_await in.app().runtime().blocking(in.name(), [&] {
            FsCall fs_call{*in.state<FsScope>("scope"), *in.state<FsHandles>("handles"), scope};
            return run(in, fs_call);
        });
    };
    co_await lib::run_coroutine(app, body, std::move(call));
}

void refuse(Call& call, std::string text) {
    if (call.reply) call.reply(false, Json(std::move(text)));
}

// The application queries the page uses; they answer at once.
std::optional<Body> app_query(std::string_view command) {
    if (command == "version") return Body([](Invocation&) { return Json(kAppVersion); });
    if (command == "name") return Body([](Invocation&) { return Json(kProductName); });
    if (command == "identifier") return Body([](Invocation&) { return Json(kAppIdentifier); });
    return std::nullopt;
}

Json close_resource(Invocation& in) {
    const auto rid = in.arg<std::uint32_t>("rid");
    if (!in.state<FsHandles>("handles")->close(rid)) throw Error(fmt::format("resource id {} is invalid", rid));
    return nullptr;
}

}  // namespace

void register_plugin_states(lib::App& app) {
    app.states().manage(std::make_shared<FsScope>(app.paths().data_dir));
    app.states().manage(std::make_shared<FsHandles>());
}

bool dispatch_plugin_call(lib::App& app, lib::Call& call, bool local_page) {
    if (call.name.compare(0, kPluginPrefix.size(), kPluginPrefix) != 0) return false;
    // Answered exactly once like any call, also at exit (a read that waits on a file).
    app.open_calls().track(call);
    const Admission admission = admit_command(call.name, call.window_label, local_page);
    if (!admission.admitted) {
        refuse(call, not_allowed_by_acl(call.name));
        return true;
    }
    const std::string_view rest = std::string_view(call.name).substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    const std::string_view part = rest.substr(0, bar);
    const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

    if (part == "fs") {
        if (FsCommand run = find_fs_command(command)) {
            app.runtime().spawn_coroutine(run_fs_call(app, run, admission.scope, std::move(call)));
            return true;
        }
    } else if (part == "resources" && command == "close") {
        answer(app, call, &close_resource);
        return true;
    } else if (part == "app") {
        if (auto body = app_query(command)) {
            answer(app, call, *body);
            return true;
        }
    }
    // Admitted by the table, but nothing here carries it out.
    refuse(call, lib::command_not_found(call.name));
    return true;
}

void dispatch_interface_call(lib::App& app, lib::Call call, bool local_page) {
    if (dispatch_plugin_call(app, call, local_page)) return;
    if (auto refusal = check_command_acl(call.name, call.window_label, local_page)) {
        refuse(call, std::move(*refusal));
        return;
    }
    const std::string name = call.name;
    const lib::ReplyFn reply = call.reply;
    if (!lib::dispatch_command(app, std::move(call)) && reply) reply(false, Json(lib::command_not_found(name)));
}

}  // namespace zolvet::generated
