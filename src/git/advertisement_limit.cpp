#include "git/advertisement_limit.h"

#include <git2.h>
#include <git2/sys/errors.h>
#include <git2/sys/transport.h>

#include <new>

#include <fmt/format.h>

#include "git/error_text.h"

namespace zolvet::git {
namespace {

// libgit2 callbacks report failure by a negative code, so the text has to be set separately before
// returning.
int fail(const std::string& text) {
    set_git_error_text(GIT_ERROR_NET, text);
    return -1;
}

struct BoundedSubtransport;

// One stream of libgit2's own subtransport, its reads counted while it
// carries the advertisement.
struct BoundedStream {
    // Must stay the first member: libgit2 holds a pointer to it, and stream_of casts that pointer
    // back to the whole struct. The same holds for BoundedSubtransport.
    git_smart_subtransport_stream parent{};
    git_smart_subtransport_stream* inner = nullptr;
    BoundedSubtransport* owner = nullptr;
    AdvertisementBudget budget;
};

struct BoundedSubtransport {
    git_smart_subtransport parent{};
    git_smart_subtransport* inner = nullptr;
    // The stream handed out last: a stateful protocol (git://) gives the
    // advertisement's stream again for the negotiation.
    BoundedStream* current = nullptr;
};

BoundedStream* stream_of(git_smart_subtransport_stream* s) { return reinterpret_cast<BoundedStream*>(s); }
BoundedSubtransport* subtransport_of(git_smart_subtransport* s) { return reinterpret_cast<BoundedSubtransport*>(s); }

// The bytes are counted after the inner read, so the read that crosses the limit has already
// filled the buffer but still returns an error. A failed read is not counted.
int stream_read(git_smart_subtransport_stream* s, char* buffer, size_t size, size_t* bytes_read) {
    BoundedStream* stream = stream_of(s);
    int rc = stream->inner->read(stream->inner, buffer, size, bytes_read);
    if (rc < 0) return rc;
    if (!stream->budget.take(*bytes_read)) return fail(stream->budget.too_large_text());
    return rc;
}

int stream_write(git_smart_subtransport_stream* s, const char* buffer, size_t len) {
    BoundedStream* stream = stream_of(s);
    return stream->inner->write(stream->inner, buffer, len);
}

void stream_free(git_smart_subtransport_stream* s) {
    BoundedStream* stream = stream_of(s);
    // The subtransport may have been freed already (owner is null) or have handed out a newer
    // stream, which must stay current.
    if (stream->owner && stream->owner->current == stream) stream->owner->current = nullptr;
    stream->inner->free(stream->inner);
    delete stream;
}

int sub_action(git_smart_subtransport_stream** out, git_smart_subtransport* s, const char* url,
               git_smart_service_t action) {
    BoundedSubtransport* sub = subtransport_of(s);
    git_smart_subtransport_stream* inner = nullptr;
    if (int rc = sub->inner->action(&inner, sub->inner, url, action); rc < 0) return rc;
    // The inner subtransport gave its earlier stream again. A second wrapper would free that
    // stream twice, so the existing one is reused and its count restarts for the new action.
    if (sub->current && sub->current->inner == inner) {
        sub->current->budget.enter(action);
        *out = &sub->current->parent;
        return 0;
    }
    // Allocation must not throw, as an exception would have to pass through libgit2's C code.
    auto* stream = new (std::nothrow) BoundedStream();
    if (!stream) {
        // Nobody else holds the inner stream yet, so it is released here.
        inner->free(inner);
        return fail("out of memory");
    }
    stream->parent.subtransport = &sub->parent;
    stream->parent.read = &stream_read;
    stream->parent.write = &stream_write;
    stream->parent.free = &stream_free;
    stream->inner = inner;
    stream->owner = sub;
    stream->budget.enter(action);
    sub->current = stream;
    *out = &stream->parent;
    return 0;
}

int sub_close(git_smart_subtransport* s) {
    BoundedSubtransport* sub = subtransport_of(s);
    return sub->inner->close(sub->inner);
}

void sub_free(git_smart_subtransport* s) {
    BoundedSubtransport* sub = subtransport_of(s);
    // A stream still out is libgit2's to free; it must no longer point here.
    if (sub->current) sub->current->owner = nullptr;
    sub->inner->free(sub->inner);
    delete sub;
}

// libgit2 takes a plain function pointer, so the inner constructor is a template argument, giving
// one function per protocol. On failure the wrapper is deleted and out stays unset.
template <int (*Make)(git_smart_subtransport**, git_transport*, void*)>
int make_subtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
    auto* sub = new (std::nothrow) BoundedSubtransport();
    if (!sub) return fail("out of memory");
    if (int rc = Make(&sub->inner, owner, param); rc < 0) {
        delete sub;
        return rc;
    }
    sub->parent.action = &sub_action;
    sub->parent.close = &sub_close;
    sub->parent.free = &sub_free;
    *out = &sub->parent;
    return 0;
}

// The same protocol kinds as libgit2's own: HTTP is stateless, git:// is not.
git_smart_subtransport_definition g_http{&make_subtransport<&git_smart_subtransport_http>, 1, nullptr};
git_smart_subtransport_definition g_git{&make_subtransport<&git_smart_subtransport_git>, 0, nullptr};

int make_http_transport(git_transport** out, git_remote* owner, void*) {
    return git_transport_smart(out, owner, &g_http);
}
int make_git_transport(git_transport** out, git_remote* owner, void*) {
    return git_transport_smart(out, owner, &g_git);
}

}  // namespace

void AdvertisementBudget::enter(git_smart_service_t action) {
    switch (action) {
        case GIT_SERVICE_UPLOADPACK_LS:
        case GIT_SERVICE_RECEIVEPACK_LS: phase_ = Phase::Advertisement; break;
        case GIT_SERVICE_RECEIVEPACK: phase_ = Phase::PushReport; break;
        case GIT_SERVICE_UPLOADPACK: phase_ = Phase::Pack; break;
    }
    used_ = 0;
}

// The limit itself still passes: with 256 MiB, a total of 268435456 bytes is accepted and one more
// is not. The total is kept, so later calls fail too until enter resets it.
bool AdvertisementBudget::take(std::size_t bytes) {
    if (phase_ == Phase::Pack) return true;
    used_ += bytes;
    return used_ <= limit_;
}

std::string AdvertisementBudget::too_large_text() const {
    // Shifting by 20 divides by 1048576, so 268435456 gives 256. The pack needs no text, because
    // take does not fail in that phase.
    const std::size_t mib = limit_ >> 20;
    if (phase_ == Phase::PushReport) return fmt::format("the remote's answer to the push is larger than {} MiB", mib);
    return fmt::format("the remote's reference advertisement is larger than {} MiB", mib);
}

void register_bounded_builtin_transports() {
    (void)git_transport_register("http", &make_http_transport, nullptr);
    (void)git_transport_register("https", &make_http_transport, nullptr);
    (void)git_transport_register("git", &make_git_transport, nullptr);
}

}  // namespace zolvet::git
