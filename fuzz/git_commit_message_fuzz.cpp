// Commit messages cut into summary and body: always valid UTF-8, within the
// scalar-value caps and without a line feed in the summary.
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "git/code_repo/code_repo.h"

using namespace zolvet::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view message = zolvet::fuzz::as_text(data, size);
    auto [summary, body] = split_commit_message(message);
    FUZZ_CHECK(zolvet::is_valid_utf8(summary) && zolvet::is_valid_utf8(body));
    FUZZ_CHECK(summary.find('\n') == std::string::npos);
    FUZZ_CHECK(summary.size() <= 500 * 4 && body.size() <= 4000 * 4);
    return 0;
}
