#include "sync/db/on_db_thread.h"

#include "lib/app.h"

namespace zolvet::sync {

lib::CoroutineBody on_account_db(lib::PlainBody body) {
    // The registry keeps this function object for the program's lifetime,
    // so the coroutine may refer to its captured body.
    return [body = std::move(body)](lib::Invocation& in) -> boost::asio::awaitable<Json> {
        auto work = [&] { return body(in); };
        auto db = in.app().state<SyncDb>();
        if (!db) {
            // No database handle at all: the body answers as it would anywhere.
            co_return co_await in.app().runtime().blocking(in.name(), work);
        }
        auto running = on_db_thread(*db, std::string(in.name()), work);
        co_return co_await std::move(running);
    };
}

}  // namespace zolvet::sync
