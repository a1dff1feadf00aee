// Packing local files and folders into a ZIP or tar.gz archive from the
// local pane: written under a temporary name of its own, flushed, then renamed into a
// place that nobody else took meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::ftp {

enum class ArchiveKind { Zip, TarGz };

// The kind named by an archive's file name (ASCII case ignored); none for
// any other name or one that is not UTF-8.
std::optional<ArchiveKind> archive_kind_of(std::string_view file_name);

// The name of `walked` inside the archive: relative to `base`, plain
// components joined with "/"; none for the base itself.
std::optional<std::string> archive_entry_name(const std::filesystem::path& base, const std::filesystem::path& walked);

struct ArchiveExportResult {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

ArchiveExportResult export_local_paths(const std::vector<std::string>& sources, const std::string& dest,
                                       const std::vector<std::filesystem::path>& own_dirs);

// A ZIP archive written straight into an open file: raw deflate at level 6,
// every entry dated 1980-01-01, Unix modes 0644 and 0755, no ZIP64.
// Failures throw Error; the texts name what the caller must prefix.
class ZipCopyError : public Error {
public:
    using Error::Error;
};

class ZipWriter {
public:
    explicit ZipWriter(int fd);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // "zip: ..." on failure.
    void add_folder(const std::string& name);
    // Refuses a taken name with "zip: ..." (before anything is written);
    // a failure while copying `source_fd` is a ZipCopyError with the bare
    // detail, which the caller words with the file's path.
    void add_file(const std::string& name, int source_fd);
    void finish();

private:
    struct Impl;
    Impl* impl_;
};

void register_export_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::ftp
