// libgit2's error texts, which carry what a remote sent (a refusal, a
// hook's output, a server's HTTP answer), as the git commands word them.
// Input: the error class, the failing call's code, then the message. The
// text is valid UTF-8 and starts with the message (its invalid bytes
// replaced as the lossy UTF-8 repair does), its class and code names come only
// from libgit2's own ranges, and the text read back from libgit2's error
// slot is the one built from the message it holds (cut at a NUL, as libgit2
// keeps C strings).
#include <git2.h>
#include <git2/sys/errors.h>

#include <string>

#include "core/utf8.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "git/credentials.h"
#include "git/error_text.h"

using namespace zolvet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    git_libgit2_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int klass = data[0] % 40;
    const int code = -static_cast<int>(data[1] % 48);
    const std::string message(fuzz::as_text(data + 2, size - 2));

    const std::string text = git::git_error_text(message, klass, code);
    const std::string shown = utf8_lossy(message);
    FUZZ_CHECK(is_valid_utf8(text));
    FUZZ_CHECK(text.compare(0, shown.size(), shown) == 0);
    const std::string_view suffix = std::string_view(text).substr(shown.size());
    FUZZ_CHECK((suffix.find("; class=") == 0) == (klass >= 1 && klass <= 34));
    FUZZ_CHECK(suffix.size() <= 80);

    // The same through libgit2's slot, as a failed call leaves it.
    const std::string held = message.substr(0, message.find('\0'));
    if (git_error_set_str(klass == 0 ? GIT_ERROR_INVALID : klass, held.c_str()) == 0) {
        const git_error* last = git_error_last();
        FUZZ_CHECK(last && last->message);
        const std::string kept = last->message;
        FUZZ_CHECK(git::git_error_message() == utf8_lossy(kept));
        FUZZ_CHECK(git::git_error_text(code) == git::git_error_text(kept, last->klass, code));
    }
    git_error_clear();

    // A failed clone or fetch without a refused host key words the message.
    FUZZ_CHECK(git::git_failure_text("fetch", message) == "fetch failed: " + message);
    return 0;
}
