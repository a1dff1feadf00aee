/*
 * Connects the terminal commands to one shared TerminalState and ties that state to the
 * application's life. The state has to be registered before commands look it up; page load then
 * starts its cleanup thread and exit closes all its terminals. Slow work such as spawning,
 * killing, detection and config file access is moved to blocking threads, while input runs through
 * a strand owned by the state. Detection failures are logged and answered with an empty list,
 * whereas config and write failures reach the caller.
 */
#include "terminal/commands.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "lib/path_arg.h"
#include "lib/app.h"
#include "sync/db/paths.h"
#include "terminal/config.h"
#include "terminal/detect.h"
#include "terminal/launch.h"
#include "terminal/shells.h"
#include "terminal/terminal_state.h"

namespace zolvet::terminal {
namespace {

// Looked up on each call instead of being cached, because the folder depends on the current
// account.
std::filesystem::path terminal_folder(lib::App& app) { return sync::current_account_subdir(app, "terminal"); }

Json terminal_create(lib::Invocation& in) {
    std::optional<std::string> cwd;
    if (auto folder = in.opt<lib::LocalPath>("cwd")) cwd = std::move(*folder);
    auto cols = in.opt<std::uint16_t>("cols");
    auto rows = in.opt<std::uint16_t>("rows");
    auto shell = in.opt<std::string>("shell");
    auto launch = in.opt<LaunchSpec>("launch");
    bool kill_tree = in.opt<bool>("killTree").value_or(false);
    auto state = in.state<TerminalState>("state");
    lib::App& app = in.app();
    // The command is built by a callback because an agent launch needs the terminal's id, which
    // create supplies. It captures this function's locals by reference, so it must not be called
    // after create has returned.
    auto build = [&](const std::string& id) -> BuiltCommand {
        // A launch spec takes precedence, and the shell argument is then ignored.
        if (launch) {
            LaunchContext context;
            context.search = ProgramSearch::from_process();
            context.mcp = &state->mcp();
            context.mcp_attach_dir = [&app] {
                return sync::current_account_subdir(app, std::filesystem::path("terminal") / "mcp");
            };
            return launch_agent_program(context, *launch, cwd, id);
        }
        return BuiltCommand{build_shell_command(ShellHost::from_process(app.paths().cache_dir), shell, cwd),
                            std::nullopt};
    };
    return state->create(terminal_size(cols, rows), kill_tree, build);
}

// Answers once the terminal's writer thread has written every byte; the
// wait holds no thread, and a program that never reads keeps only this call
// waiting until its terminal is killed.
boost::asio::awaitable<Json> terminal_write(lib::Invocation& in) {
    auto id = in.arg<std::string>("id");
    auto data = in.arg<std::string>("data");
    using Outcome = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        std::optional<std::string>)>;
    // The channel is shared with the callback because the writer thread may still call it after
    // this coroutine has gone, and it is the concurrent kind because both sides can run on
    // different threads. Its single slot keeps a result that arrives before anyone is receiving.
    auto outcome = std::make_shared<Outcome>(co_await boost::asio::this_coro::executor, 1);
    in.state<TerminalState>("state")->write(id, std::move(data), [outcome](std::optional<std::string> failure) {
        outcome->try_send(boost::system::error_code{}, std::move(failure));
    });
    // as_tuple hands back a channel error as a value instead of throwing, so it can be reported in
    // terminal terms. A failure from the writer itself arrives as the second element.
    auto [error, failure] = co_await outcome->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) throw Error("Failed to write to terminal: the terminal was closed");
    if (failure) throw Error(*failure);
    co_return nullptr;
}

// Gives the executor on which terminal_write is started. Without a registered state it returns an
// empty executor.
boost::asio::any_io_executor terminal_input_home(lib::App& app) {
    auto state = app.state<TerminalState>();
    return state ? state->input_strand() : boost::asio::any_io_executor{};
}

Json terminal_resize(lib::Invocation& in) {
    auto id = in.arg<std::string>("id");
    auto cols = in.arg<std::uint16_t>("cols");
    auto rows = in.arg<std::uint16_t>("rows");
    in.state<TerminalState>("state")->resize(id, terminal_size(cols, rows));
    return nullptr;
}

Json terminal_kill(lib::Invocation& in) {
    auto id = in.arg<std::string>("id");
    in.state<TerminalState>("state")->kill(id);
    return nullptr;
}

// Only an Error is turned into an empty list; any other exception still leaves the coroutine. The
// same holds for program detection.
boost::asio::awaitable<Json> terminal_list_shells(lib::Invocation& in) {
    lib::App& app = in.app();
    try {
        co_return co_await app.runtime().blocking("terminal_list_shells", [&app] {
            Json out = Json::array();
            for (const auto& entry : detect_shells(ShellHost::from_process(app.paths().cache_dir))) {
                out.push_back(to_json(entry));
            }
            return out;
        });
    } catch (const Error& e) {
        log::warn("zolvet::terminal", "[terminal] shell detection failed: {}", e.text());
    }
    co_return Json::array();
}

boost::asio::awaitable<Json> terminal_detect_programs(lib::Invocation& in) {
    auto names = in.arg<std::vector<std::string>>("names");
    try {
        // The lambda borrows names from this coroutine's frame, which stays alive because the
        // blocking call is awaited.
        co_return co_await in.app().runtime().blocking(
            "terminal_detect_programs", [&names] { return detect_programs(names, ProgramSearch::from_process()); });
    } catch (const Error& e) {
        log::warn("zolvet::terminal", "[terminal] program detection failed: {}", e.text());
    }
    co_return Json::array();
}

boost::asio::awaitable<Json> terminal_config_load(lib::Invocation& in) {
    // The path is settled before the work moves to another thread, so the account is the one
    // current when the command ran.
    std::filesystem::path path = terminal_folder(in.app()) / "config.json";
    co_return co_await in.app().runtime().blocking("terminal_config_load",
                                                   [&path] { return read_terminal_config(path); });
}

boost::asio::awaitable<Json> terminal_config_save(lib::Invocation& in) {
    auto config = in.arg<Json>("config");
    // Encoding comes before the blocking write, so a config that cannot be encoded fails with the
    // file still untouched.
    std::string text = encode_terminal_config(config);
    std::filesystem::path path = terminal_folder(in.app()) / "config.json";
    co_await in.app().runtime().blocking("terminal_config_save", [&] { write_terminal_config(path, text); });
    co_return nullptr;
}

}  // namespace

void register_terminal_state(lib::App& app) {
    auto state = std::make_shared<TerminalState>(app.emitter());
    // The strand is set before the state is published, so no command can find a state that lacks
    // it. It keeps input in order without tying up a dedicated worker thread.
    state->use_input_strand(boost::asio::make_strand(app.runtime().workers()));
    app.states().manage(std::move(state));
}

void register_terminal_commands(lib::CommandRegistry& commands) {
    // Spawning and a tree kill block their thread. Writes start on one strand,
    // in the order they arrive, and wait for their terminal's writer thread.
    commands.bind("terminal_create", lib::on_blocking_pool(&terminal_create));
    // Handlers bound bare either suspend on the runtime's blocking call themselves or, like
    // resize, are run directly.
    commands.bind("terminal_write", lib::homed_on(&terminal_write, &terminal_input_home));
    commands.bind("terminal_resize", &terminal_resize);
    commands.bind("terminal_kill", lib::on_blocking_pool(&terminal_kill));
    commands.bind("terminal_list_shells", &terminal_list_shells);
    commands.bind("terminal_detect_programs", &terminal_detect_programs);
    commands.bind("terminal_config_load", &terminal_config_load);
    commands.bind("terminal_config_save", &terminal_config_save);
}

void on_terminal_page_load(lib::App& app) {
    if (auto state = app.state<TerminalState>()) state->start_cleanup_thread();
}

void on_terminal_exit(lib::App& app) {
    // The lookup is checked because exit may come without a state ever having been registered, in
    // which case there is nothing to close.
    if (auto state = app.state<TerminalState>()) state->close_all();
}

}  // namespace zolvet::terminal
