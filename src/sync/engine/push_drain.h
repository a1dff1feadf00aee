// One sync cycle of one scope: the outbox goes out in bounded batches (200
// rows, 100 for the vault, and at most the push budget's bytes), refused
// batches are halved, parked or left queued by the kind of refusal, then
// one pull brings the other side's changes. A vault scope also pulls before
// pushing, honours the vault's push gate and runs one re-encryption sweep
// step. Called by the scope's task, which awaits it to its end; keeps
// nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sync/engine/cloud_target.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

inline constexpr std::int64_t kPushBatchRows = 200;
inline constexpr std::int64_t kVaultPushBatchRows = 100;

enum class VaultScope { No, Yes };

// What a refused push leads to.
struct PushFailureClass {
    enum class Kind {
        Shrink,  // send the same entries again, `batch_size` at a time
        Park,    // park the batch with `status` and `message`, go on
        Refuse,  // leave the batch queued, end the push phase, still pull
        Stop,    // leave the batch queued, end the cycle at once
    };
    Kind kind = Kind::Stop;
    std::int64_t batch_size = 0;
    std::uint16_t status = 0;
    std::string message;
};

// `rows`: the rows of the batch that was sent (after the budget cut).
PushFailureClass classify_push_failure(const TargetError& error, VaultScope vault, std::size_t rows);

// Answers whether anything moved (a push, a pull that wrote, a sweep step).
// Throws TargetError; local database failures are Server "local db: ...".
boost::asio::awaitable<bool> cycle(lib::App& app, const std::string& scope, const CloudTarget& target,
                                   VaultScope vault);

}  // namespace zolvet::sync
