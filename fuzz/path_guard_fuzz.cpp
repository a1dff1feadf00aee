// The path guards: whatever a guard accepts stays inside its folder once
// normalised, a checked file name is one name, and a path holding NUL is
// refused.
#include <filesystem>
#include <string>

#include "core/error.h"
#include "fs_guard/fs_guard.h"
#include "fuzz/fuzz.h"

namespace fs = std::filesystem;

namespace {

// The folders must exist before canonical(), which throws on a missing path. Resolving links here
// matters because inside() compares path text only.
const fs::path& temp_root() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / "zolvet-fuzz-guard/users/_local/temp";
        fs::create_directories(p / "responses");
        return fs::canonical(p);
    }();
    return root;
}

// With root /t, /t/a/../b normalises to /t/b and gives "b", while /t/../x gives "../x" and fails.
// The root itself gives "." and counts as inside; an empty result means the two paths can't be
// related.
bool inside(const fs::path& p, const fs::path& root) {
    auto rel = p.lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    if (text.find('\0') != std::string_view::npos) {
        bool refused = false;
        try {
            (void)zolvet::fs_guard::check_temp_path(text, temp_root());
        } catch (const zolvet::Error& e) {
            // Only this error text counts: an accepted path or another refusal leaves the flag
            // false and fails the check.
            refused = e.text() == zolvet::fs_guard::kNulInPath;
        }
        FUZZ_CHECK(refused);
        return 0;
    }
    try {
        if (auto p = zolvet::fs_guard::check_temp_path(text, temp_root())) FUZZ_CHECK(inside(*p, temp_root()));
    } catch (const zolvet::Error&) {
    }
    // A separate try, so the name guard sees the text even when the path guard threw.
    try {
        std::string name = zolvet::fs_guard::checked_file_name(text);
        FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos);
    } catch (const zolvet::Error&) {
    }
    return 0;
}
