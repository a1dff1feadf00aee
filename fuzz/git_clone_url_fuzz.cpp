// The clone URL rules and user-info stripping: any text is accepted as its
// trimmed self or refused with a reason, and stripping never grows a URL.
#include "core/error.h"
#include "fuzz/fuzz.h"
#include "git/code_repo/code_repo.h"

using namespace zolvet::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url = zolvet::fuzz::as_text(data, size);
    try {
        std::string accepted = check_clone_url(url);
        FUZZ_CHECK(!accepted.empty() && url.find(accepted) != std::string_view::npos);
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(std::string_view(e.what()).substr(0, 19) == "code_repo_bad_url: ");
    }
    FUZZ_CHECK(strip_url_userinfo(url).size() <= url.size());
    FUZZ_CHECK(log_remote_url(url).size() <= url.size());
    return 0;
}
