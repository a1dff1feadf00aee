/*
 * Exposes the mail catcher to callers by command name. Each handler reads its typed arguments,
 * fetches the shared state and awaits the matching catcher function, whose Json becomes the
 * answer. The handlers keep nothing between calls: what lasts lives in MailCatcherState.
 */
#include "mail_catcher/commands.h"

#include "lib/app.h"
#include "mail_catcher/catcher.h"
#include "lib/path_arg.h"

namespace zolvet::mail_catcher {
namespace {

using boost::asio::awaitable;

// Handlers hold this shared pointer in their coroutine frame across the await, since most catcher
// functions take the state by plain reference.
std::shared_ptr<MailCatcherState> state_of(lib::Invocation& in) { return in.state<MailCatcherState>("state"); }

awaitable<Json> start_command(lib::Invocation& in) {
    auto port = in.arg<std::uint16_t>("port");
    auto state = state_of(in);
    // Passes the pointer itself, because the listener's failure callback keeps a copy after this
    // command ends. While running on 1025, a start with 2525 changes nothing and answers the
    // status with port 1025.
    co_return co_await mail_catcher_start(in.app(), state, port);
}

awaitable<Json> stop_command(lib::Invocation& in) {
    auto state = state_of(in);
    // Answers only after the listener's loop has ended; open sessions carry on.
    co_return co_await mail_catcher_stop(in.app(), *state);
}

awaitable<Json> status_command(lib::Invocation& in) {
    auto state = state_of(in);
    co_return co_await mail_catcher_status(in.app(), *state);
}

awaitable<Json> list_command(lib::Invocation& in) {
    auto query = in.opt<std::string>("query");
    auto limit = in.arg<std::uint32_t>("limit");
    auto offset = in.arg<std::uint32_t>("offset");
    auto state = state_of(in);
    co_return co_await mail_catcher_list(in.app(), *state, std::move(query), limit, offset);
}

awaitable<Json> get_command(lib::Invocation& in) {
    auto id = in.arg<std::int64_t>("id");
    auto state = state_of(in);
    // Also marks the message read; an unknown id such as 7 fails with "message 7 not found".
    co_return co_await mail_catcher_get(in.app(), *state, id);
}

awaitable<Json> raw_command(lib::Invocation& in) {
    auto id = in.arg<std::int64_t>("id");
    auto state = state_of(in);
    co_return co_await mail_catcher_raw(in.app(), *state, id);
}

awaitable<Json> save_raw_command(lib::Invocation& in) {
    auto id = in.arg<std::int64_t>("id");
    std::string path = in.arg<lib::LocalPath>("path");
    auto state = state_of(in);
    co_return co_await mail_catcher_save_raw(in.app(), *state, id, std::move(path));
}

awaitable<Json> save_attachment_command(lib::Invocation& in) {
    auto id = in.arg<std::int64_t>("id");
    auto index = in.arg<std::uint32_t>("index");
    std::string path = in.arg<lib::LocalPath>("path");
    auto state = state_of(in);
    // The path is checked first, then the message is looked up, then the index within it, so a
    // refused path hides a wrong id.
    co_return co_await mail_catcher_save_attachment(in.app(), *state, id, index, std::move(path));
}

awaitable<Json> delete_command(lib::Invocation& in) {
    auto ids = in.arg<std::vector<std::int64_t>>("ids");
    auto state = state_of(in);
    co_return co_await mail_catcher_delete(in.app(), *state, std::move(ids));
}

awaitable<Json> clear_command(lib::Invocation& in) {
    auto state = state_of(in);
    co_return co_await mail_catcher_clear(in.app(), *state);
}

awaitable<Json> set_keep_command(lib::Invocation& in) {
    auto keep = in.arg<std::uint32_t>("keep");
    auto state = state_of(in);
    // Out-of-range values are clamped, not refused: 10 becomes 50 and 9000 becomes 5000. The
    // answer is null, so the caller doesn't learn the value used.
    co_return co_await mail_catcher_set_keep(in.app(), *state, keep);
}

}  // namespace

void register_mail_catcher_commands(lib::CommandRegistry& commands) {
    commands.bind("mail_catcher_start", &start_command);
    commands.bind("mail_catcher_stop", &stop_command);
    commands.bind("mail_catcher_status", &status_command);
    commands.bind("mail_catcher_list", &list_command);
    commands.bind("mail_catcher_get", &get_command);
    commands.bind("mail_catcher_raw", &raw_command);
    commands.bind("mail_catcher_save_raw", &save_raw_command);
    commands.bind("mail_catcher_save_attachment", &save_attachment_command);
    commands.bind("mail_catcher_delete", &delete_command);
    commands.bind("mail_catcher_clear", &clear_command);
    commands.bind("mail_catcher_set_keep", &set_keep_command);
}

}  // namespace zolvet::mail_catcher
