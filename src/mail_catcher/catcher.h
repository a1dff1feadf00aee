// The mail catcher's process-wide state and the work behind its eleven
// commands: start/stop/status of the SMTP listener, the shared store
// context, and reading, saving and deleting caught mail.
//
// MailCatcherState is a managed state, registered at start-up and alive for
// the whole run. Commands run as coroutines on the runtime's workers; store
// work goes to the blocking pool. Lock order: the start gate, then the state
// mutex; the account-database lock is taken only inside store work. No lock
// is held across an await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/poison.h"
#include "mail_catcher/smtp.h"
#include "mail_catcher/store.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mail_catcher {

struct MailCatcherFields {
    bool running = false;
    std::optional<std::uint16_t> port;  // the bound port while running
    std::optional<std::string> last_error;
    // Raised by every start past the running check and by every stop; a
    // listener's late failure report only counts while it still matches.
    std::uint64_t generation = 0;
    std::shared_ptr<SmtpListener> listener;
    std::shared_ptr<MailStoreContext> store;  // made on first use, never replaced
};

class MailCatcherState {
public:
    explicit MailCatcherState(lib::App& app);

    // Throws "mail catcher state poisoned".
    Poisonable<MailCatcherFields>::Guard lock() { return fields_.lock(); }
    // For the exit step, which must close the listener even then.
    Poisonable<MailCatcherFields>::Guard lock_ignoring_poison() { return fields_.lock_ignoring_poison(); }
    void poison_for_test() { fields_.poison_for_test(); }

    // Serialises starts; held across the awaits of one start.
    boost::asio::awaitable<void> acquire_start_gate();
    void release_start_gate();

    // Sessions outlive a stop of their listener; the exit step closes them.
    const std::shared_ptr<SessionRegistry>& sessions() const { return sessions_; }

    // The sessions' event loops, started by the first call; they end with
    // this state, once nothing hands a session a result any more.
    std::shared_ptr<SmtpLoops> loops();

private:
    Poisonable<MailCatcherFields> fields_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> start_gate_;
    std::shared_ptr<SessionRegistry> sessions_ = std::make_shared<SessionRegistry>();
    std::mutex loops_mu_;  // guards loops_
    std::shared_ptr<SmtpLoops> loops_;
};

std::shared_ptr<MailCatcherState> new_mail_catcher_state(lib::App& app);

// The shared store context; the first call of a run also removes the
// "mail-catcher" folder of older versions from the local data folder.
boost::asio::awaitable<std::shared_ptr<MailStoreContext>> mail_store_context(lib::App& app, MailCatcherState& state);

// {"running", "port", "host", "count", "unread", "lastError"}.
boost::asio::awaitable<Json> mail_catcher_status(lib::App& app, MailCatcherState& state);
boost::asio::awaitable<Json> mail_catcher_start(lib::App& app, const std::shared_ptr<MailCatcherState>& state,
                                                std::uint16_t port);
boost::asio::awaitable<Json> mail_catcher_stop(lib::App& app, MailCatcherState& state);

inline constexpr std::uint32_t kKeepMin = 50;
inline constexpr std::uint32_t kKeepMax = 5000;
// The keep count the store uses for `keep`: 50 to 5000.
std::uint32_t clamp_keep(std::uint32_t keep);

boost::asio::awaitable<Json> mail_catcher_list(lib::App& app, MailCatcherState& state,
                                               std::optional<std::string> query, std::uint32_t limit,
                                               std::uint32_t offset);
boost::asio::awaitable<Json> mail_catcher_get(lib::App& app, MailCatcherState& state, std::int64_t id);
boost::asio::awaitable<Json> mail_catcher_raw(lib::App& app, MailCatcherState& state, std::int64_t id);
// Both saves check `path` with the user-file guard before anything else.
boost::asio::awaitable<Json> mail_catcher_save_raw(lib::App& app, MailCatcherState& state, std::int64_t id,
                                                   std::string path);
boost::asio::awaitable<Json> mail_catcher_save_attachment(lib::App& app, MailCatcherState& state, std::int64_t id,
                                                          std::uint32_t index, std::string path);
boost::asio::awaitable<Json> mail_catcher_delete(lib::App& app, MailCatcherState& state,
                                                 std::vector<std::int64_t> ids);
boost::asio::awaitable<Json> mail_catcher_clear(lib::App& app, MailCatcherState& state);
boost::asio::awaitable<Json> mail_catcher_set_keep(lib::App& app, MailCatcherState& state, std::uint32_t keep);

// None when no message has the id; the message is marked read.
std::optional<Json> get_mail_message(MailStoreContext& ctx, std::int64_t id);

// At program exit: closes the listener and every open session, so the
// process never waits for an idle client.
void on_mail_catcher_exit(lib::App& app);

// The listener's exit report: when the loop ended on a failure and no stop
// or newer start has taken over, marks the catcher stopped and emits
// "mailcatcher:status".
void emit_mail_status_event(lib::App& app, MailCatcherState& state, std::uint64_t generation,
                            const std::optional<std::string>& failure);

}  // namespace zolvet::mail_catcher
