/*
 * Finds the version embedded in an installer and decides whether it may replace the running build.
 * read_artifact_version() picks a reader by extension; a reader that finds no version gives
 * VersionUnreadable, and a format without a reader gives VersionUnsupported.
 * check_artifact_version() turns that result into a refusal text, or nullopt to let the install go
 * on, comparing numbers through parse_version(). The binary parser checks a range before reading
 * it, because its offsets come from the file itself.
 */
#include "updates/artifact_version/artifact_version.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_read.h"
#include "core/unique_fd.h"
#include "core/utf8_check.h"
#include "core/white_space.h"

namespace zolvet::updates {

namespace {

constexpr std::string_view kNoFixedFileInfo = "no VS_FIXEDFILEINFO version resource in the .exe";
constexpr std::string_view kNoDebVersion = "no Version field in the .deb's control file";
constexpr std::string_view kNoBundleVersion = "no CFBundleShortVersionString in the .app's Info.plist";

// A package's control archive is a few KiB; these bounds only stop a hostile
// package from making us hold its data in memory.
constexpr std::size_t kMaxControlArchive = 16u << 20;
// Applies to the control file after decompression, so a small compressed archive cannot expand
// past it in memory.
constexpr std::size_t kMaxControlFile = 1u << 20;

// Changes A to Z only and ignores the locale, so bytes of other UTF-8 characters stay as they are.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "Setup.EXE" gives "exe". A name without a dot, or with its only dot in front like ".deb", gives
// an empty text. So does an extension that is not valid UTF-8, because the result ends up in a
// message.
std::string extension_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return {};
    return lower_ascii(std::move(ext));
}

// ---- Portable Executable ----------------------------------------------------

class Bytes {
public:
    explicit Bytes(std::span<const unsigned char> data) : data_(data) {}
    bool has(std::uint64_t offset, std::uint64_t length) const {
        // Subtracts instead of adding offset and length, since their sum could wrap around and
        // pass the test.
        return offset <= data_.size() && length <= data_.size() - offset;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8); }
    std::uint32_t u32(std::uint64_t at) const {
        return static_cast<std::uint32_t>(data_[at]) | static_cast<std::uint32_t>(data_[at + 1]) << 8 |
               static_cast<std::uint32_t>(data_[at + 2]) << 16 | static_cast<std::uint32_t>(data_[at + 3]) << 24;
    }
    std::size_t size() const { return data_.size(); }

private:
    std::span<const unsigned char> data_;
};

// One 8-byte resource directory entry. `offset` counts from the start of the resource section, not
// of the file, and leads to another directory if `subdirectory` is set, otherwise to a data entry.
struct DirEntry {
    std::uint32_t name;
    std::uint32_t offset;
    bool subdirectory;
};

// The first entry of the resource directory at `dir` that `wanted` accepts.
template <class Pred>
std::optional<DirEntry> find_entry(const Bytes& b, std::uint64_t dir, Pred wanted) {
    if (!b.has(dir, 16)) return std::nullopt;
    // The header holds two counts, named entries and numbered ones, and both kinds follow it in
    // one run. They are added as 64-bit values and the range is checked per entry, so an
    // overstated count stops at the end of the data.
    std::uint64_t count = static_cast<std::uint64_t>(b.u16(dir + 12)) + b.u16(dir + 14);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = dir + 16 + i * 8;
        if (!b.has(at, 8)) return std::nullopt;
        std::uint32_t raw = b.u32(at + 4);
        // The top bit of the second word marks a subdirectory; the lower 31 bits are the offset.
        // 0x80000018 is thus a subdirectory at 0x18.
        DirEntry entry{b.u32(at), raw & 0x7fffffffu, (raw & 0x80000000u) != 0};
        if (wanted(entry)) return entry;
    }
    return std::nullopt;
}

// ---- Debian package -------------------------------------------------------------

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Reads the current entry's data, or nullopt past `limit` or on an error.
std::optional<std::string> entry_data(archive* a, std::size_t limit) {
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) return out;
        // Tested before appending, so `out` never grows past the limit. An entry of exactly
        // `limit` bytes is still accepted.
        if (out.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

bool is_control_member(std::string_view name) {
    return name == "control.tar" || name == "control.tar.gz" || name == "control.tar.xz" ||
           name == "control.tar.zst";
}

// The Version field of the first paragraph of a control file.
std::optional<std::string> control_version(std::string_view control) {
    std::size_t pos = 0;
    while (pos < control.size()) {
        std::size_t end = control.find('\n', pos);
        if (end == std::string_view::npos) end = control.size();
        std::string_view line = control.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the paragraph
        // A line starting with a blank continues the previous field, so text inside a long
        // description cannot pass for a Version field.
        if (line.front() == ' ' || line.front() == '\t') continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (lower_ascii(std::string(line.substr(0, colon))) != "version") continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        std::size_t epoch = value.find(':');
        // Drops a numeric epoch: "1:2.3.4-1" becomes "2.3.4-1". parse_version() would reject the
        // colon, and the epoch is not part of the program's own version.
        if (epoch != std::string_view::npos && epoch > 0 &&
            value.substr(0, epoch).find_first_not_of("0123456789") == std::string_view::npos) {
            value.remove_prefix(epoch + 1);
        }
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

// Finds the control file in the inner tar. All filters are enabled because that tar may be plain
// or compressed with gzip, xz or zstd. The reader works on `tarball` in place, so the string must
// outlive it.
std::optional<std::string> version_of_control_archive(const std::string& tarball) {
    ArchivePtr a(archive_read_new());
    if (!a) return std::nullopt;
    archive_read_support_filter_all(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), tarball.data(), tarball.size()) != ARCHIVE_OK) return std::nullopt;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        std::string_view name = raw ? raw : "";
        // Both spellings occur, depending on how the tar was made; a file called "control" deeper
        // in the tree does not match.
        if (name != "./control" && name != "control") continue;
        std::optional<std::string> text = entry_data(a.get(), kMaxControlFile);
        if (!text) return std::nullopt;
        return control_version(*text);
    }
    return std::nullopt;
}

// A package is an "ar" archive whose control member holds the control file.
// `a` is open, with the "ar" format enabled before it was opened.
std::optional<std::string> version_of_package(archive* a) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        // The first matching member decides: if its data cannot be read, no later member is tried.
        if (!raw || !is_control_member(raw)) continue;
        std::optional<std::string> tarball = entry_data(a, kMaxControlArchive);
        if (!tarball) return std::nullopt;
        return version_of_control_archive(*tarball);
    }
    return std::nullopt;
}

// Failures to open, to read and to find the field share one message, so the caller cannot tell
// them apart.
ArtifactVersion read_deb(const std::filesystem::path& path) {
    ArchivePtr a(archive_read_new());
    if (!a) return VersionUnreadable{std::string(kNoDebVersion)};
    archive_read_support_format_ar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return VersionUnreadable{std::string(kNoDebVersion)};
    }
    std::optional<std::string> version = version_of_package(a.get());
    if (!version) return VersionUnreadable{std::string(kNoDebVersion)};
    return VersionFound{std::move(*version)};
}

// ---- executable file ------------------------------------------------------------

// Mapped rather than copied: an installer can be large, and only its headers
// and one resource are read.
ArtifactVersion read_exe(const std::filesystem::path& path) {
    auto unreadable = [](int err) {
        return VersionUnreadable{"unreadable .exe version resource: read failed: " +
                                 std::error_code(err, std::generic_category()).message()};
    };
    // Zeroed so that the directory test in the handler below reads a defined value even if nothing
    // was stored in it.
    struct stat st {};
    UniqueFd fd;
    try {
        fd = open_regular_file(path, FileLinks::Follow, &st);
    } catch (const std::system_error& e) {
        // A directory gets the system's own "is a directory" text instead of the general refusal.
        if (e.code() == FileReadRefusal::not_regular && S_ISDIR(st.st_mode)) return unreadable(EISDIR);
        return VersionUnreadable{"unreadable .exe version resource: read failed: " + e.code().message()};
    }
    std::optional<std::string> version;
    // mmap refuses a length of 0, so an empty file skips the mapping and is reported as having no
    // version resource.
    if (st.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (map == MAP_FAILED) return unreadable(errno);
        // The result is a string of its own, so it stays valid after the unmapping that follows.
        version = pe_file_version({static_cast<const unsigned char*>(map), static_cast<std::size_t>(st.st_size)});
        ::munmap(map, static_cast<std::size_t>(st.st_size));
    }
    if (!version) return VersionUnreadable{std::string(kNoFixedFileInfo)};
    return VersionFound{std::move(*version)};
}

// Searches the property list as text instead of parsing it, so it works for the XML form; a binary
// one has no such tags and counts as having no version.
ArtifactVersion read_app(const std::filesystem::path& path) {
    std::filesystem::path plist = path / "Contents" / "Info.plist";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(plist, ec)) return VersionUnreadable{std::string(kNoBundleVersion)};
    std::ifstream in(plist, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return VersionUnreadable{std::string(kNoBundleVersion)};
    std::string s = text.str();
    std::size_t key = s.find("<key>CFBundleShortVersionString</key>");
    if (key == std::string::npos) return VersionUnreadable{std::string(kNoBundleVersion)};
    // Takes the first string element after the key, which in an XML property list is that key's
    // value.
    std::size_t open = s.find("<string>", key + std::strlen("<key>CFBundleShortVersionString</key>"));
    if (open == std::string::npos) return VersionUnreadable{std::string(kNoBundleVersion)};
    open += std::strlen("<string>");
    std::size_t close = s.find("</string>", open);
    if (close == std::string::npos) return VersionUnreadable{std::string(kNoBundleVersion)};
    return VersionFound{std::string(trim_white_space(std::string_view(s).substr(open, close - open)))};
}

}  // namespace

// Walks from the DOS header to the PE header, the section table and the .rsrc section, then down
// the three resource levels (type, name, language) to the version data. Any step that leaves the
// file or finds nothing gives nullopt.
std::optional<std::string> pe_file_version(std::span<const unsigned char> data) {
    const Bytes b(data);
    if (!b.has(0, 64) || b.u16(0) != 0x5A4D) return std::nullopt;
    // Offset 60 of the DOS header holds the position of the PE header, which comes from the file
    // and is therefore range-checked next.
    const std::uint64_t pe = b.u32(60);
    if (!b.has(pe, 22) || b.u32(pe) != 0x4550) return std::nullopt;
    if (!b.has(pe, 24)) return std::nullopt;
    const std::uint16_t sections = b.u16(pe + 6);
    // The section table follows the 4-byte signature, the 20-byte file header and an optional
    // header whose size is stored at pe + 20.
    const std::uint64_t table = pe + 24 + b.u16(pe + 20);
    std::optional<std::uint64_t> rsrc;
    for (std::uint64_t i = 0; i < sections; ++i) {
        std::uint64_t header = table + i * 40;
        // Only the name is needed to recognise a section; the fields used from the match are
        // covered by the check after the loop.
        if (!b.has(header, 8)) return std::nullopt;
        if (std::memcmp(data.data() + header, ".rsrc", 5) == 0) {
            rsrc = header;
            break;
        }
    }
    if (!rsrc || !b.has(*rsrc, 24)) return std::nullopt;
    const std::uint64_t va = b.u32(*rsrc + 12);
    const std::uint64_t raw_size = b.u32(*rsrc + 16);
    const std::uint64_t raw_ptr = b.u32(*rsrc + 20);

    // Type 16 is the version resource. On the two levels below, the first fitting entry is taken,
    // so with several languages the first one listed decides.
    auto type = find_entry(b, raw_ptr, [](const DirEntry& e) { return e.name == 16 && e.subdirectory; });
    if (!type) return std::nullopt;
    auto name = find_entry(b, raw_ptr + type->offset, [](const DirEntry& e) { return e.subdirectory; });
    if (!name) return std::nullopt;
    auto language = find_entry(b, raw_ptr + name->offset, [](const DirEntry& e) { return !e.subdirectory; });
    if (!language) return std::nullopt;

    const std::uint64_t data_entry = raw_ptr + language->offset;
    if (!b.has(data_entry, 8)) return std::nullopt;
    const std::uint64_t rva = b.u32(data_entry);
    const std::uint64_t size = b.u32(data_entry + 4);
    // The data entry gives an address in the loaded image, not a file offset. Testing rva < va
    // first keeps the subtraction from wrapping.
    if (rva < va || rva - va >= raw_size) return std::nullopt;
    // With the section loaded at 0x5000 and stored at 0x3000, address 0x50a0 is found at file
    // offset 0x30a0.
    const std::uint64_t at = raw_ptr + (rva - va);
    if (!b.has(at, size)) return std::nullopt;

    // Looks for the signature of the fixed version block byte by byte, instead of parsing the
    // variable-length header in front of it.
    for (std::uint64_t s = 0; s + 4 <= size; ++s) {
        if (b.u32(at + s) != 0xFEEF04BDu) continue;
        if (s + 16 > size) return std::nullopt;
        const std::uint32_t ms = b.u32(at + s + 8);
        // The upper half of the second version word, thus the third number; the fourth is left
        // out. A first word of 0x00010002 and a 3 here give "1.2.3".
        const std::uint16_t ls_high = b.u16(at + s + 14);
        return fmt::format("{}.{}.{}", ms >> 16, ms & 0xffffu, ls_high);
    }
    return std::nullopt;
}

// The same lookup as read_deb(), on a package already in memory; `package` has to stay valid
// during the call, as libarchive reads it in place.
std::optional<std::string> deb_package_version(std::string_view package) {
    ArchivePtr a(archive_read_new());
    if (!a) return std::nullopt;
    archive_read_support_format_ar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) return std::nullopt;
    return version_of_package(a.get());
}

ArtifactVersion read_artifact_version(const std::filesystem::path& path) { return read_artifact_version(path, path); }

// `named_as` supplies the extension and `path` the content, so a file stored under a temporary
// name can still be read as the type it was published as.
ArtifactVersion read_artifact_version(const std::filesystem::path& path, const std::filesystem::path& named_as) {
    const std::string ext = extension_of(named_as);
    if (ext == "app") return read_app(path);
    if (ext == "dmg") return VersionUnsupported{"a .dmg can only be inspected on macOS (needs hdiutil)"};
    if (ext == "msi") {
        return VersionUnsupported{
            ".msi carries its version in an OLE2 compound-document property table, which this build cannot parse"};
    }
    if (ext == "exe") return read_exe(path);
    if (ext == "deb") return read_deb(path);
    return VersionUnsupported{"no readable embedded version for a ." + ext + " artifact"};
}

// "v1.2.3-rc1" gives {1, 2, 3}. Whatever follows the first '-' or '+' is ignored, so a pre-release
// compares equal to its release, and a Debian revision does not count.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    text = trim_white_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    text = text.substr(0, text.find_first_of("-+"));
    if (text.empty()) return std::nullopt;
    std::vector<std::uint64_t> parts;
    for (;;) {
        std::size_t dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        // Rejects empty pieces as in "1..2" or "1.", and signs or letters, so a malformed version
        // is not read as a shorter one.
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // A number too large for 64 bits is refused here rather than wrapped.
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Compares number by number, so 1.10 is newer than 1.9. nullopt means that one side could not be
// parsed, which callers must not take for equal.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
    auto left = parse_version(a);
    auto right = parse_version(b);
    if (!left || !right) return std::nullopt;
    std::size_t n = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing parts count as 0, which makes 1.2 equal to 1.2.0.
        std::uint64_t x = i < left->size() ? (*left)[i] : 0;
        std::uint64_t y = i < right->size() ? (*right)[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

// Returns the refusal to show, or nullopt if the install may go on. A version that is unsupported,
// unreadable or not comparable is a refusal too.
std::optional<std::string> check_artifact_version(const ArtifactVersion& artifact, std::string_view running,
                                                  std::optional<std::string_view> expected) {
    if (const auto* unsupported = std::get_if<VersionUnsupported>(&artifact)) {
        return "Refusing to install: the update's real version could not be verified (" + unsupported->reason + ").";
    }
    if (const auto* unreadable = std::get_if<VersionUnreadable>(&artifact)) {
        return "Refusing to install: this artifact's version should have been readable and was not (" +
               unreadable->reason + ").";
    }
    // std::get throws for an alternative the two tests above do not cover, so a new kind of result
    // needs its own test before this point.
    const std::string& found = std::get<VersionFound>(artifact).version;
    auto order = compare_versions(found, running);
    if (!order) {
        return fmt::format("Refusing to install: cannot compare artifact version {} with installed version {}.", found,
                           running);
    }
    // The same version is refused as well as an older one.
    if (*order != std::strong_ordering::greater) {
        return fmt::format(
            "Refusing to install: the downloaded build is version {}, which is not newer than the installed "
            "version {}. The update manifest may have been tampered with.",
            found, running);
    }
    // A missing or blank declared version skips the last check; being newer than the running build
    // is then enough.
    if (!expected || trim_white_space(*expected).empty()) return std::nullopt;
    auto declared = compare_versions(found, *expected);
    // Compared as numbers, so a declared "v2.1" matches a found "2.1.0". A declared text that does
    // not parse is refused like a mismatch.
    if (declared && *declared == std::strong_ordering::equal) return std::nullopt;
    return fmt::format(
        "Refusing to install: the update manifest declared version {} but the downloaded build is version {}.",
        *expected, found);
}

}  // namespace zolvet::updates
