// A temporary folder tree for guard tests, removed at the end of the test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zolvet::fs_guard {

class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zolvet-guard-XXXXXX").string();
        // mkdtemp writes the chosen name into the pattern, which therefore has to be a writable
        // string. The root is made canonical because the system's temporary folder may itself lie
        // behind a link.
        root_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
    }
    ~TempTree() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would remove the same tree a second time, while the other object still uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path dir(const std::string& relative) const {
        auto p = root_ / relative;
        std::filesystem::create_directories(p);
        return p;
    }
    std::filesystem::path file(const std::string& relative) const {
        auto p = root_ / relative;
        std::filesystem::create_directories(p.parent_path());
        // The unnamed stream closes at the end of this statement, so the content is written before
        // the path is returned.
        std::ofstream(p) << "x";
        return p;
    }
    std::filesystem::path link(const std::string& relative, const std::filesystem::path& target) const {
        auto p = root_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
        return p;
    }

private:
    std::filesystem::path root_;
};

}  // namespace zolvet::fs_guard
