#include "sync/account/signout.h"

#include "core/error.h"

namespace zolvet::sync {
namespace {

// Placeholder until the keep-set lands: a keep-local-only purge fails before
// deleting anything rather than purging the scopes it should keep.
class UnavailableKeepSet final : public SignoutKeepSet {
public:
    void fill(Connection&) override { throw Error("sign-out keep-set failed: not available"); }
    std::optional<std::string> predicate(Connection&, std::string_view) override { return std::nullopt; }
    void drop(Connection&) noexcept override {}
};

}  // namespace

std::unique_ptr<SignoutKeepSet> make_signout_keep_set() { return std::make_unique<UnavailableKeepSet>(); }

}  // namespace zolvet::sync
