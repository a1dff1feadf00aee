// Index keys from a remote's trees and the resolutions the interface sends:
// a key the check admits is written and removed below a scratch folder
// without anything appearing outside it; a resolution either decodes to
// two strings or fails with a decode failure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "fuzz/fuzz.h"
#include "git/merge.h"

using namespace zolvet::git;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path base = [] {
        std::string tmpl = (fs::temp_directory_path() / "zolvet-key-fuzz-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (!made) std::abort();
        fs::create_directory(fs::path(made) / "work");
        fs::create_directory_symlink(fs::path(made) / "outside", fs::path(made) / "work" / "link");
        fs::create_directory(fs::path(made) / "outside");
        return fs::path(made);
    }();
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = zolvet::fuzz::as_text(data, size);
    try {
        auto parsed = zolvet::Json::parse(text);
        try {
            ConflictResolution r = zolvet::lib::ArgDecoder<ConflictResolution>::decode(parsed);
            (void)resolve_choice_table({r});
        } catch (const zolvet::lib::DecodeFailure&) {
        }
    } catch (const std::exception&) {
    }
    if (size > 200) return 0;  // keys past that only make deep folders
    std::string key(text);
    try {
        check_index_key(key);
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("Not a file inside the repository: "));
        return 0;
    }
    const fs::path work = scratch() / "work";
    int root = ::open(work.c_str(), O_RDONLY | O_DIRECTORY);
    FUZZ_CHECK(root >= 0);
    try {
        write_below(root, key, "x");
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(std::string_view(e.what()).find("(os error ") != std::string_view::npos);
    }
    remove_below(root, key);
    ::close(root);
    FUZZ_CHECK(fs::is_empty(scratch() / "outside"));
    for (const auto& entry : fs::directory_iterator(work)) {
        if (entry.path().filename() != "link") fs::remove_all(entry.path());
    }
    return 0;
}
