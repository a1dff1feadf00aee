#include "mail_catcher/catcher.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/remove_below.h"
#include "core/await_room.h"
#include "core/bounded_read.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"
#include "mail_catcher/parse.h"
#include "mail_catcher/spam.h"
#include "sync/db/on_db_thread.h"
#include "sync/db/sync_db.h"

namespace zolvet::mail_catcher {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "zolvet::mail_catcher";
constexpr std::string_view kStatePoisoned = "mail catcher state poisoned";
constexpr std::string_view kHost = "127.0.0.1";
constexpr auto kExitWait = std::chrono::seconds(5);
// As many as the runtime's io threads: sessions of several clients still
// parse in parallel, while each one stays on one thread.
constexpr std::size_t kSessionLoops = 2;
// Messages from this size on are large enough that the memory their work
// freed is worth handing back at once.
constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;
// Below this size a message is parsed on the session's own thread (tens of
// microseconds), saving the hop to the blocking pool.
constexpr std::size_t kParseInlineBelow = 64 * 1024;

// Called on the blocking-pool thread once a message's buffers, its parse and
// its parser's objects are gone. The allocator keeps what a thread frees in
// that thread's arena, so each thread that once handled a large message would
// otherwise hold its peak for the rest of the run.
void release_freed_memory(std::size_t message_bytes) {
    if (message_bytes >= kReleaseAfterBytes) malloc_trim(0);
}

// Runs store work on the blocking pool; a foreign failure reads
// "store task failed: <what>", the store's own texts pass unchanged.
//
// GCC 12 destroys a lambda passed as a prvalue coroutine argument twice, so
// every work lambda here captures by reference only (the awaiting frame
// keeps the referents alive), and the value travels through a variable the
// work writes.
template <class F>
auto run_store_task(lib::App& app, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    co_await app.runtime().blocking("store", [&] { out.emplace(work()); });
    co_return std::move(*out);
}

// The same for work that is only a few statements (lists, counts,
// deletes): it runs on the account database's own thread instead.
template <class F>
auto run_db_task(lib::App& app, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    auto fill = [&] { out.emplace(work()); };
    auto db = app.state<sync::SyncDb>();
    if (!db) {
        co_await app.runtime().blocking("store", fill);
    } else {
        auto running = sync::on_db_thread(*db, "store", fill);
        co_await std::move(running);
    }
    co_return std::move(*out);
}

Json status_json(const MailCatcherFields& fields, std::int64_t count, std::int64_t unread) {
    Json out = Json::object();
    out["running"] = fields.running;
    out["port"] = fields.port ? Json(*fields.port) : Json(nullptr);
    out["host"] = kHost;
    out["count"] = static_cast<std::uint64_t>(count);
    out["unread"] = static_cast<std::uint64_t>(unread);
    out["lastError"] = fields.last_error ? Json(*fields.last_error) : Json(nullptr);
    return out;
}

// The removal's failure text, or nothing when it was removed or absent.
std::optional<std::string> remove_legacy_mail_dir(const std::filesystem::path& local_data) {
    namespace fs = std::filesystem;
    fs::path dir = local_data / "mail-catcher";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
    remove_below(local_data, "mail-catcher", RemoveFolders::WithContents, ec);
    if (ec) return fmt::format("could not remove {}: {}", dir.native(), ec.message());
    log::info(kLogTarget, "mail catcher: removed the pre-account-db `mail-catcher/` directory");
    return std::nullopt;
}

std::string bind_failure(std::uint16_t port, const boost::system::error_code& ec) {
    if (ec == boost::asio::error::address_in_use) {
        return fmt::format(
            "Port {} is already in use (another mail catcher such as Mailpit or MailHog may be running)", port);
    }
    return fmt::format("Could not listen on 127.0.0.1:{}: {}", port, ec.message());
}

std::shared_ptr<SmtpServices> make_services(lib::App& app, std::shared_ptr<MailStoreContext> ctx) {
    auto services = std::make_shared<SmtpServices>();
    services->store = [&app, ctx](MailTransaction tx) -> asio::awaitable<StoreResult> {
        StoreResult result;
        try {
            if (tx.data.size() >= kParseInlineBelow) {
                // Parsing takes long enough to belong on the blocking pool,
                // and the memory it frees goes back from there.
                co_await app.runtime().blocking("store", [&] {
                    try {
                        MailMessageSummary summary = insert_mail_message(*ctx, tx.sender, tx.recipients, tx.data);
                        result = {StoreResult::Kind::Stored, summary.id, summary_json(summary), {}};
                    } catch (const Error& e) {
                        result = {StoreResult::Kind::Failed, 0, {}, e.text()};
                    }
                    const std::size_t bytes = tx.data.size();
                    std::string().swap(tx.data);  // freed here, before the memory goes back
                    release_freed_memory(bytes);
                });
                co_return result;
            }
            // A small message is parsed here, and only its row goes to the
            // database thread, in a commit shared with other deliveries.
            try {
                PreparedMail mail = prepare_mail_message(*ctx, tx.sender, tx.recipients, tx.data);
                auto write = [&](sync::Connection& conn) { return write_prepared_mail(conn, mail, tx.data); };
                std::int64_t id = co_await sync::on_shared_write(sync::sync_db_of(app), write);
                MailMessageSummary summary = prepared_mail_summary(std::move(mail), id, tx.data.size());
                result = {StoreResult::Kind::Stored, summary.id, summary_json(summary), {}};
            } catch (const Error& e) {
                result = {StoreResult::Kind::Failed, 0, {}, e.text()};
            }
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "mail catcher: {}", e.what());
            result = StoreResult{};
        }
        co_return result;
    };
    services->on_message = [&app](const Json& summary) { app.emit("mailcatcher:message", summary); };
    services->wait_for_room = [&app]() -> asio::awaitable<void> { co_await await_room(app.emitter()); };
    services->has_room = [&app] { return app.emitter().has_room(); };
    return services;
}

// Creates or truncates the file and writes all bytes, in place: the user
// chose this file, and it is theirs from now on.
void write_user_file(const std::filesystem::path& target, std::string_view bytes) {
    auto fail = [&](int error) {
        throw Error(fmt::format("could not write {}: {}", target.native(), std::strerror(error)));
    };
    UniqueFd fd;
    try {
        fd = open_regular_file_for_writing(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } catch (const std::system_error& e) {
        throw Error(fmt::format("could not write {}: {}", target.native(), e.code().message()));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) fail(errno);
}

// Plain functions for the short sections under the state lock: a guard
// never lives in a coroutine frame, where it could outlast an await.
std::shared_ptr<MailStoreContext> stored_context(MailCatcherState& state) { return state.lock()->store; }

std::shared_ptr<MailStoreContext> keep_first_context(MailCatcherState& state, std::shared_ptr<MailStoreContext> made) {
    auto fields = state.lock();
    if (!fields->store) fields->store = std::move(made);
    return fields->store;
}

bool is_running(MailCatcherState& state) { return state.lock()->running; }

Json status_of(MailCatcherState& state, const MailCounts& counts) {
    auto fields = state.lock();
    return status_json(*fields, counts.total, counts.unread);
}

// A new generation for a start; clears the last error.
std::uint64_t begin_start(MailCatcherState& state) {
    auto fields = state.lock();
    fields->last_error.reset();
    return ++fields->generation;
}

void set_last_error(MailCatcherState& state, const std::string& message) { state.lock()->last_error = message; }

// Running on the new listener; answers a listener it replaced, if any.
std::shared_ptr<SmtpListener> set_running(MailCatcherState& state, const std::shared_ptr<SmtpListener>& listener) {
    auto fields = state.lock();
    fields->running = true;
    fields->port = listener->port();
    return std::exchange(fields->listener, listener);
}

// Stopped, with a new generation; answers the listener to stop.
std::shared_ptr<SmtpListener> set_stopped(MailCatcherState& state) {
    auto fields = state.lock();
    fields->running = false;
    fields->port.reset();
    ++fields->generation;
    return std::move(fields->listener);
}

std::string not_found(std::int64_t id) { return fmt::format("message {} not found", id); }

Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

MailCatcherState::MailCatcherState(lib::App& app)
    : fields_(std::string(kStatePoisoned)), start_gate_(app.runtime().io(), 1) {
    start_gate_.try_send(boost::system::error_code());
}

asio::awaitable<void> MailCatcherState::acquire_start_gate() {
    co_await start_gate_.async_receive(asio::as_tuple(asio::use_awaitable));
}

void MailCatcherState::release_start_gate() { start_gate_.try_send(boost::system::error_code()); }

std::shared_ptr<SmtpLoops> MailCatcherState::loops() {
    std::lock_guard<std::mutex> lock(loops_mu_);
    if (!loops_) loops_ = std::make_shared<SmtpLoops>(kSessionLoops);
    return loops_;
}

std::shared_ptr<MailCatcherState> new_mail_catcher_state(lib::App& app) {
    return std::make_shared<MailCatcherState>(app);
}

asio::awaitable<std::shared_ptr<MailStoreContext>> mail_store_context(lib::App& app, MailCatcherState& state) {
    std::shared_ptr<MailStoreContext> ctx = stored_context(state);
    if (ctx) co_return ctx;
    const std::filesystem::path local_data = app.paths().data_dir;
    if (!local_data.empty()) {
        std::optional<std::string> failure;
        try {
            co_await app.runtime().blocking("legacy cleanup", [&] { failure = remove_legacy_mail_dir(local_data); });
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "mail catcher: legacy cleanup task failed: {}", e.what());
        }
        if (failure) log::warn(kLogTarget, "mail catcher: legacy cleanup skipped: {}", *failure);
    }
    ctx = keep_first_context(state, std::make_shared<MailStoreContext>(app));
    co_return ctx;
}

asio::awaitable<Json> mail_catcher_status(lib::App& app, MailCatcherState& state) {
    auto ctx = co_await mail_store_context(app, state);
    MailCounts counts = co_await run_db_task(app, [&] { return count_mail_messages(*ctx); });
    co_return status_of(state, counts);
}

asio::awaitable<Json> mail_catcher_start(lib::App& app, const std::shared_ptr<MailCatcherState>& state,
                                         std::uint16_t port) {
    co_await state->acquire_start_gate();
    struct GateHold {
        MailCatcherState& state;
        bool held = true;
        void release() {
            if (std::exchange(held, false)) state.release_start_gate();
        }
        ~GateHold() { release(); }
    } gate{*state};

    if (is_running(*state)) {
        gate.release();
        co_return co_await mail_catcher_status(app, *state);
    }
    auto ctx = co_await mail_store_context(app, *state);
    std::uint64_t generation = begin_start(*state);

    boost::system::error_code bind_error;
    auto listener = SmtpListener::bind(app.runtime().io(), port, bind_error, state->loops());
    if (!listener) {
        std::string message = bind_failure(port, bind_error);
        set_last_error(*state, message);
        throw Error(message);
    }
    if (auto replaced = set_running(*state, listener)) replaced->request_stop();
    // The state is Running before the loop can report anything, so a failure
    // report never races the fields set above.
    listener->start(SmtpSessionLimits{}, make_services(app, ctx), state->sessions(),
                    [&app, state, generation](std::optional<std::string> failure) {
                        emit_mail_status_event(app, *state, generation, failure);
                    });
    log::info(kLogTarget, "mail catcher: listening on 127.0.0.1:{}", listener->port());
    gate.release();
    co_return co_await mail_catcher_status(app, *state);
}

asio::awaitable<Json> mail_catcher_stop(lib::App& app, MailCatcherState& state) {
    std::shared_ptr<SmtpListener> listener = set_stopped(state);
    if (listener) {
        listener->request_stop();
        co_await listener->wait_ended();
    }
    log::info(kLogTarget, "mail catcher: stopped");
    co_return co_await mail_catcher_status(app, state);
}

void emit_mail_status_event(lib::App& app, MailCatcherState& state, std::uint64_t generation,
                            const std::optional<std::string>& failure) {
    if (!failure) return;
    Json status;
    try {
        auto fields = state.lock();
        if (fields->generation != generation) return;
        fields->running = false;
        fields->port.reset();
        fields->listener.reset();
        fields->last_error = *failure;
        status = status_json(*fields, 0, 0);
    } catch (const Error&) {
        // A poisoned state: nobody can read it anyway, so there is nothing to report.
        return;
    }
    app.emit("mailcatcher:status", status);
}

namespace {

// The detail of a stored message; its parse is dropped when this returns.
Json mail_detail(const StoredMail& stored) {
    MailMessageSummary summary = stored.summary;
    summary.read = true;
    std::vector<SpamHit> rules = spam_hits_from_json(stored.spam_reasons);
    ParsedMail parsed = parse_mail(stored.raw);

    Json out = Json::object();
    out["summary"] = summary_json(summary);
    out["from"] = parsed.from.empty() ? summary.from : parsed.from;
    out["to"] = string_list(parsed.to.empty() ? summary.to : parsed.to);
    out["cc"] = string_list(parsed.cc);
    out["date"] = optional_text(parsed.date);
    out["text"] = optional_text(parsed.text);
    out["html"] = optional_text(parsed.html);
    Json headers = Json::array();
    for (const auto& [name, value] : parsed.headers) headers.push_back(Json::array({name, value}));
    out["headers"] = std::move(headers);
    Json attachments = Json::array();
    for (const auto& attachment : parsed.attachments) attachments.push_back(attachment_json(attachment));
    out["attachments"] = std::move(attachments);
    out["spam"] = spam_verdict_json(summary.spam_score, rules);
    return out;
}

}  // namespace

std::optional<Json> get_mail_message(MailStoreContext& ctx, std::int64_t id) {
    std::size_t raw_bytes = 0;
    std::optional<Json> detail;
    {
        auto stored = load_mail_and_mark_read(ctx, id);
        if (!stored) return std::nullopt;
        raw_bytes = stored->raw.size();
        detail = mail_detail(*stored);
    }
    release_freed_memory(raw_bytes);
    return detail;
}

void on_mail_catcher_exit(lib::App& app) {
    auto state = app.state<MailCatcherState>();
    if (!state) return;
    std::shared_ptr<SmtpListener> listener;
    {
        // At exit a poisoned state must not keep the listener open.
        auto fields = state->lock_ignoring_poison();
        fields->running = false;
        fields->port.reset();
        ++fields->generation;
        listener = std::move(fields->listener);
    }
    if (listener) {
        listener->request_stop();
        listener->wait_ended_blocking(kExitWait);
    }
    state->sessions()->close_all(kExitWait);
}

// ---- reading, saving and deleting ----------------------------------------------

asio::awaitable<Json> mail_catcher_list(lib::App& app, MailCatcherState& state, std::optional<std::string> query,
                                        std::uint32_t limit, std::uint32_t offset) {
    auto ctx = co_await mail_store_context(app, state);
    co_return co_await run_db_task(app, [&] {
        return page_json(list_mail_messages(*ctx, query, limit, offset));
    });
}

asio::awaitable<Json> mail_catcher_get(lib::App& app, MailCatcherState& state, std::int64_t id) {
    auto ctx = co_await mail_store_context(app, state);
    co_return co_await run_store_task(app, [&] {
        auto detail = get_mail_message(*ctx, id);
        if (!detail) throw Error(not_found(id));
        return std::move(*detail);
    });
}

asio::awaitable<Json> mail_catcher_raw(lib::App& app, MailCatcherState& state, std::int64_t id) {
    auto ctx = co_await mail_store_context(app, state);
    co_return co_await run_store_task(app, [&]() -> Json {
        auto raw = load_mail_raw(*ctx, id);
        if (!raw) throw Error(not_found(id));
        return utf8_lossy(*raw);
    });
}

// The guard of user-chosen files; its refusal is the command's error.
asio::awaitable<std::filesystem::path> checked_user_path(lib::App& app, const std::string& path) {
    std::filesystem::path target;
    co_await app.runtime().blocking(
        "store", [&] { target = fs_guard::resolve_user_file_path(path, fs_guard::own_data_dirs(app)); });
    co_return target;
}

asio::awaitable<Json> mail_catcher_save_raw(lib::App& app, MailCatcherState& state, std::int64_t id,
                                            std::string path) {
    // The path is checked before anything else: a refused path looks up nothing.
    std::filesystem::path target = co_await checked_user_path(app, path);
    auto ctx = co_await mail_store_context(app, state);
    co_return co_await run_store_task(app, [&]() -> Json {
        auto raw = load_mail_raw(*ctx, id);
        if (!raw) throw Error(not_found(id));
        write_user_file(target, *raw);
        const std::size_t bytes = raw->size();
        raw.reset();
        release_freed_memory(bytes);
        return nullptr;
    });
}

asio::awaitable<Json> mail_catcher_save_attachment(lib::App& app, MailCatcherState& state, std::int64_t id,
                                                   std::uint32_t index, std::string path) {
    std::filesystem::path target = co_await checked_user_path(app, path);
    auto ctx = co_await mail_store_context(app, state);
    co_return co_await run_store_task(app, [&]() -> Json {
        auto raw = load_mail_raw(*ctx, id);
        if (!raw) throw Error(not_found(id));
        auto attachment = extract_mail_attachment(*raw, index);
        if (!attachment) throw Error(fmt::format("attachment {} not found on message {}", index, id));
        write_user_file(target, attachment->content);
        const std::size_t bytes = raw->size();
        raw.reset();
        attachment.reset();
        release_freed_memory(bytes);
        return nullptr;
    });
}

asio::awaitable<Json> mail_catcher_delete(lib::App& app, MailCatcherState& state, std::vector<std::int64_t> ids) {
    auto ctx = co_await mail_store_context(app, state);
    co_return co_await run_db_task(app, [&] { return Json(delete_mail_messages(*ctx, ids)); });
}

asio::awaitable<Json> mail_catcher_clear(lib::App& app, MailCatcherState& state) {
    auto ctx = co_await mail_store_context(app, state);
    co_return co_await run_db_task(app, [&] { return Json(clear_mail_messages(*ctx)); });
}

asio::awaitable<Json> mail_catcher_set_keep(lib::App& app, MailCatcherState& state, std::uint32_t keep) {
    auto ctx = co_await mail_store_context(app, state);
    ctx->keep.exchange(clamp_keep(keep));
    co_return nullptr;
}

std::uint32_t clamp_keep(std::uint32_t keep) { return std::max<std::uint32_t>(std::min(keep, kKeepMax), kKeepMin); }

}  // namespace zolvet::mail_catcher
