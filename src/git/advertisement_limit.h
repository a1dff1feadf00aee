// The most a remote may send as its reference advertisement (the answer to
// the first request of a fetch, clone or push, which libgit2 keeps whole):
// a remote that never ends it would otherwise grow the program without
// bound. Every git transport counts those bytes here: our SSH transport
// itself, and libgit2's HTTP(S) and git:// transports through a wrapper
// registered over them. libgit2 calls the transports on the git pool's
// threads, one operation per transport.
#pragma once

#include <cstddef>
#include <string>

namespace zolvet::git {

// Well above a large real repository (a million references are about 70 MB).
inline constexpr std::size_t kMaxAdvertisementBytes = 256 * 1024 * 1024;

// The advertisement's bytes so far; counting ends with the advertisement.
class AdvertisementBudget {
public:
    explicit AdvertisementBudget(std::size_t limit = kMaxAdvertisementBytes) : limit_(limit) {}
    // False once the bytes read while counting pass the limit.
    bool take(std::size_t bytes);
    // The advertisement is over: what follows (the pack) is not counted.
    void stop_counting() { counting_ = false; }
    bool counting() const { return counting_; }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
    bool counting_ = true;
};

// The error text of a remote past the limit.
std::string advertisement_too_large_text();

// Puts the counting wrappers over libgit2's http://, https:// and git://
// transports. Called once at start-up, before any git operation.
void register_bounded_builtin_transports();

}  // namespace zolvet::git
