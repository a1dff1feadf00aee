// Paths relative to a repository: an accepted path is trimmed, never absolute,
// holds no colon and no ".." component; checking it again keeps it.
#include "core/error.h"
#include "fuzz/fuzz.h"
#include "git/error_text.h"

using namespace zolvet::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = zolvet::fuzz::as_text(data, size);
    try {
        std::string path = check_repo_relative_path(text);
        FUZZ_CHECK(!path.empty() && path.front() != '/' && path.front() != '\\');
        FUZZ_CHECK(path.find(':') == std::string::npos);
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find_first_of("/\\", start);
            if (end == std::string::npos) end = path.size();
            FUZZ_CHECK(path.compare(start, end - start, "..") != 0);
            start = end + 1;
        }
        FUZZ_CHECK(check_repo_relative_path(path) == path);
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("Not a file inside the repository: "));
    }
    return 0;
}
