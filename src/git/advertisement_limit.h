// The most a remote may send of what libgit2 keeps whole: the reference
// advertisement (the answer to the first request of a fetch, clone or push)
// and a push's report (an entry per "ok" or "ng" line). A remote that never
// ends either would otherwise grow the program without bound; data that
// keeps coming never runs into a read's time-out. Every git transport counts
// those bytes here: our SSH transport itself, and libgit2's HTTP(S) and
// git:// transports through a wrapper registered over them. libgit2 calls
// the transports on the git pool's threads, one operation per transport.
#pragma once

#include <git2/sys/transport.h>

#include <cstddef>
#include <string>

namespace zolvet::git {

// Well above a large real repository (a million references are about 70 MB).
inline constexpr std::size_t kMaxAdvertisementBytes = 256 * 1024 * 1024;

// The bytes of one stream's current answer so far, while it is one that
// libgit2 keeps.
class AdvertisementBudget {
public:
    explicit AdvertisementBudget(std::size_t limit = kMaxAdvertisementBytes) : limit_(limit) {}
    // The stream carries the answer to `action` from now on: the listings and
    // a push's report are counted, each from zero; the pack of a fetch goes
    // to the indexer on disk and is not.
    void enter(git_smart_service_t action);
    // False once the bytes read while counting pass the limit.
    bool take(std::size_t bytes);
    // The error text of a remote past the limit.
    std::string too_large_text() const;

private:
    enum class Phase { Advertisement, PushReport, Pack };
    std::size_t limit_;
    std::size_t used_ = 0;
    Phase phase_ = Phase::Advertisement;
};

// Puts the counting wrappers over libgit2's http://, https:// and git://
// transports. Called once at start-up, before any git operation.
void register_bounded_builtin_transports();

}  // namespace zolvet::git
