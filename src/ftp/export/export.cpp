/*
 * Packs local files and folders into a new ZIP or gzip-compressed tar and puts it under its final
 * name once it is complete. The command handler moves the work to a blocking call,
 * export_local_paths resolves the paths, and export_local_archive opens the temporary, chooses one
 * writer and lets Walk feed it. ZIP is written by hand here, with 32-bit sizes and offsets, while
 * tar goes through libarchive. Both writers write to the descriptor of the AtomicFile without
 * owning it. Each writer's finish must come after the last entry and before the commit.
 */
#include "ftp/export/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <clocale>
#include <locale.h>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "fs_guard/fs_guard.h"
#include "lib/path_arg.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::ftp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBuffer = 256 * 1024;
// The largest value a 32-bit size or offset field of a ZIP record can hold; the limits below are
// tested against it before a value is narrowed.
constexpr std::uint64_t kZipMax = 0xFFFFFFFFull;

std::string os_error(int err) { return std::strerror(err); }

// ZIP fields are little-endian whatever the machine's byte order: 0x0021 is appended as the bytes
// 21 00. Bits above the low 16 are dropped, so callers check ranges first.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// write may take just part of the bytes or be interrupted by a signal; the loop goes on with the
// rest until all are written or a real error throws the bare system text.
void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// ------------------------------------------------------------------ ZIP writer

struct ZipWriter::Impl {
    // What the central directory needs to know about an entry once its data has gone out. For a
    // folder crc and both sizes stay 0; for a file they are filled in after its data is
    // compressed.
    struct Entry {
        std::string name;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint32_t compressed = 0;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
        std::uint32_t mode = 0;
    };
    int fd;
    // Bytes emitted so far, used as the absolute position in the file. This holds only if fd
    // starts empty and positioned at 0; a write that bypasses emit and moves the file position
    // would make the recorded offsets wrong.
    std::uint64_t offset = 0;
    std::vector<Entry> entries;
    // The names already used, compared exactly: folder "a/" and file "a" count as different, while
    // a second "a" is refused.
    std::unordered_set<std::string> names;
    std::vector<char> in = std::vector<char>(kBuffer);
    std::vector<char> out = std::vector<char>(kBuffer);

    void emit(std::string_view bytes) {
        write_fd(fd, bytes);
        offset += bytes.size();
    }

    // Checks the limits and records the entry before any byte of it is written. The returned
    // reference points into the entries vector, so it is valid until the next begin, which may
    // reallocate. If the caller fails afterwards, the entry stays listed, so the archive has to be
    // given up and not finished.
    Entry& begin(const std::string& name, std::uint16_t method, std::uint32_t mode) {
        if (name.size() > 0xFFFF) throw Error("zip: entry name too long: " + name);
        if (!names.insert(name).second) throw Error("zip: duplicate entry name " + name);
        if (offset > kZipMax) throw Error("zip: the archive is larger than 4 GiB");
        if (entries.size() >= 0xFFFF) throw Error("zip: too many entries");
        Entry e;
        e.name = name;
        e.method = method;
        e.offset = static_cast<std::uint32_t>(offset);
        e.mode = mode;
        entries.push_back(std::move(e));
        return entries.back();
    }

    std::string local_header(const Entry& e) const {
        std::string h;
        put32(h, 0x04034b50);
        // The ZIP version a reader needs: 2.0 for deflate (method 8), 1.0 for stored entries.
        put16(h, e.method == 8 ? 20 : 10);
        put16(h, 0x0800);  // names are UTF-8
        put16(h, e.method);
        put16(h, 0);       // time 00:00:00
        // Each entry carries this fixed date, so the source's modification time is not kept in a
        // ZIP.
        put16(h, 0x0021);  // 1980-01-01
        put32(h, e.crc);
        put32(h, e.compressed);
        put32(h, e.size);
        put16(h, static_cast<std::uint32_t>(e.name.size()));
        put16(h, 0);
        h += e.name;
        return h;
    }
};

ZipWriter::ZipWriter(int fd) : impl_(new Impl{fd}) {}
ZipWriter::~ZipWriter() { delete impl_; }

void ZipWriter::add_folder(const std::string& name) {
    Impl::Entry& e = impl_->begin(name, 0, 0040755);
    try {
        impl_->emit(impl_->local_header(e));
    } catch (const Error& err) {
        throw Error(std::string("zip: ") + err.what());
    }
}

// Writes the header with zero crc and sizes, streams the file through deflate, then goes back to
// fill those three fields. The caller keeps source_fd and closes it. Failures while copying are
// thrown as ZipCopyError with the bare detail, so that the caller can add the path; those from
// begin or the header write already start with "zip: ".
void ZipWriter::add_file(const std::string& name, int source_fd) {
    Impl& z = *impl_;
    Impl::Entry& e = z.begin(name, 8, 0100644);
    // Taken before the header is emitted, because emit moves offset past it and the patch below
    // needs the header's start.
    std::uint64_t header_at = z.offset;
    try {
        z.emit(z.local_header(e));
    } catch (const Error& err) {
        throw Error(std::string("zip: ") + err.what());
    }
    z_stream s{};
    // Negative window bits make zlib write raw deflate data without its own header and checksum,
    // which is the form a ZIP entry holds.
    if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw ZipCopyError("deflate cannot start");
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    uLong crc = crc32(0, nullptr, 0);
    try {
        // A read of 0 bytes marks the end and still goes through the body once, with Z_FINISH and
        // no input, to flush what deflate holds back. An empty file therefore also gets a valid,
        // short deflate stream, with crc and size 0.
        for (bool done = false; !done;) {
            ssize_t n = ::read(source_fd, z.in.data(), z.in.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ZipCopyError(os_error(errno));
            }
            size += static_cast<std::uint64_t>(n);
            // Without ZIP64 an entry holds at most 4 GiB.
            if (size > kZipMax) throw ZipCopyError("the file is larger than 4 GiB, which ZIP without ZIP64 cannot hold");
            crc = crc32(crc, reinterpret_cast<const Bytef*>(z.in.data()), static_cast<uInt>(n));
            done = n == 0;
            s.next_in = reinterpret_cast<Bytef*>(z.in.data());
            s.avail_in = static_cast<uInt>(n);
            int flush = done ? Z_FINISH : Z_NO_FLUSH;
            // A full output buffer means deflate may have more to give, so it is called again
            // until it leaves space over. Stopping earlier would lose output, since the next read
            // overwrites the input buffer.
            do {
                s.next_out = reinterpret_cast<Bytef*>(z.out.data());
                s.avail_out = static_cast<uInt>(z.out.size());
                int rc = deflate(&s, flush);
                if (rc == Z_STREAM_ERROR) throw ZipCopyError("deflate failed");
                std::size_t have = z.out.size() - s.avail_out;
                compressed += have;
                // Checked apart from size, because data that does not compress can come out
                // slightly larger than it went in.
                if (compressed > kZipMax) throw ZipCopyError("the compressed entry is larger than 4 GiB");
                z.emit(std::string_view(z.out.data(), have));
            } while (s.avail_out == 0);
        }
    } catch (const ZipCopyError&) {
        deflateEnd(&s);
        throw;
    } catch (const Error& err) {
        deflateEnd(&s);
        throw ZipCopyError(err.what());
    }
    deflateEnd(&s);
    e.crc = static_cast<std::uint32_t>(crc);
    e.size = static_cast<std::uint32_t>(size);
    e.compressed = static_cast<std::uint32_t>(compressed);
    // The sizes are known only now: write them into the local header.
    std::string fields;
    put32(fields, e.crc);
    put32(fields, e.compressed);
    put32(fields, e.size);
    // The crc field starts 14 bytes into the header: signature 4, then version, flags, method,
    // time and date of 2 each. pwrite leaves the file position alone, so the next entry still goes
    // to the end, and offset must not be advanced for it.
    if (::pwrite(z.fd, fields.data(), fields.size(), static_cast<off_t>(header_at + 14)) !=
        static_cast<ssize_t>(fields.size())) {
        throw ZipCopyError(os_error(errno));
    }
}

// Writes the central directory, through which readers find the entries, and then the end record.
// Call it once, after the last entry; z.offset at this point is where the directory begins, and
// the end record stores it.
void ZipWriter::finish() {
    Impl& z = *impl_;
    std::string cd;
    for (const Impl::Entry& e : z.entries) {
        put32(cd, 0x02014b50);
        put16(cd, (3u << 8) | 20);  // made by Unix
        put16(cd, e.method == 8 ? 20 : 10);
        put16(cd, 0x0800);
        put16(cd, e.method);
        put16(cd, 0);
        put16(cd, 0x0021);
        put32(cd, e.crc);
        put32(cd, e.compressed);
        put32(cd, e.size);
        put16(cd, static_cast<std::uint32_t>(e.name.size()));
        // The four zeros are the extra field length, the comment length, the disk number and the
        // internal attributes.
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        // The Unix mode goes into the high half and the DOS folder flag 0x10 into the low one. A
        // folder's 0040755 is 0x41ED and gives 0x41ED0010; a file's 0100644 is 0x81A4 and gives
        // 0x81A40000.
        put32(cd, (e.mode << 16) | ((e.mode & 0040000) ? 0x10 : 0));
        put32(cd, e.offset);
        cd += e.name;
    }
    if (z.offset > kZipMax || cd.size() > kZipMax) throw Error("zip: the archive is larger than 4 GiB");
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(z.entries.size()));
    put16(end, static_cast<std::uint32_t>(z.entries.size()));
    put32(end, static_cast<std::uint32_t>(cd.size()));
    put32(end, static_cast<std::uint32_t>(z.offset));
    put16(end, 0);
    try {
        // Directory and end record go out through one emit; the offset stored above was taken
        // before it advances.
        z.emit(cd + end);
    } catch (const Error& err) {
        throw Error(std::string("zip: ") + err.what());
    }
}

// ------------------------------------------------------------------- naming

std::optional<ArchiveKind> archive_kind_of(std::string_view name) {
    // Decides by the ending alone, with ASCII case ignored: "Backup.TAR.GZ" is a tar.gz, while
    // "a.tar" and "a.gz" give nullopt.
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.ends_with(".zip")) return ArchiveKind::Zip;
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return ArchiveKind::TarGz;
    return std::nullopt;
}

// Builds the name from the path below base, joined with "/" and without empty, ".", ".." or root
// parts, so it never starts with a slash. With base /home/u, the path /home/u/docs/a.txt becomes
// docs/a.txt. A path equal to base has no name and gives nullopt.
std::optional<std::string> archive_entry_name(const fs::path& base, const fs::path& walked) {
    fs::path relative = walked.lexically_relative(base);
    std::string name;
    for (const fs::path& part : relative) {
        std::string text = part.string();
        if (text.empty() || text == "." || text == ".." || text == "/") continue;
        if (!name.empty()) name += '/';
        name += utf8_lossy(text);
    }
    if (name.empty()) return std::nullopt;
    return name;
}

// --------------------------------------------------------------- the export

namespace {

// libarchive's tar writers read an entry's name back in the calling
// thread's locale; in the C locale (the headless host's) a name outside
// ASCII has no form there and comes back as nothing. While a tar.gz is
// written the thread uses a UTF-8 locale, so every entry carries its UTF-8
// name whatever the process's locale.
class Utf8ThreadLocale {
public:
    // uselocale affects the calling thread alone, so the object must be destroyed on the thread
    // that made it. The destructor puts the previous locale back before freeing this one, as a
    // locale in use must not be freed.
    Utf8ThreadLocale() : utf8_(::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (!utf8_) throw Error(fmt::format("tar: no UTF-8 locale: {}", os_error(errno)));
        previous_ = ::uselocale(utf8_);
    }
    ~Utf8ThreadLocale() {
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
    Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

// Owns a libarchive writer that sends pax-restricted tar through gzip into a descriptor it does
// not close. Entries go in through add, then finish closes the archive; the destructor frees the
// writer on success and failure alike.
class TarGz {
public:
    // The calls run in order and stop at the first that does not return ARCHIVE_OK. The gzip
    // options can be set only once that filter is added. The null timestamp keeps the time out of
    // the gzip header, and 1 byte in the last block means the output gets no padding.
    explicit TarGz(int fd) : a_(archive_write_new()) {
        // Formats and filters are chosen before the archive is opened.
        if (!a_ || archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
            archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
            archive_write_set_filter_option(a_, "gzip", "compression-level", "6") != ARCHIVE_OK ||
            archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK || archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
            // The message belongs to the archive object, so it is copied before the object is
            // freed. The destructor does not run when a constructor throws, hence the free here.
            std::string detail = a_ ? text() : "out of memory";
            if (a_) archive_write_free(a_);
            throw Error("tar: " + detail);
        }
    }
    ~TarGz() {
        if (a_) archive_write_free(a_);
    }

    std::string text() const {
        const char* s = archive_error_string(a_);
        return s ? s : "unknown error";
    }

    // Throws the bare detail.
    void add(const std::string& name, const struct stat& st, int fd) {
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_stat(entry, &st);
        archive_entry_set_pathname_utf8(entry, name.c_str());
        int rc = archive_write_header(a_, entry);
        archive_entry_free(entry);
        // libarchive's codes are negative and fall with severity, so a mere warning is let through
        // here and after the data.
        if (rc < ARCHIVE_WARN) throw Error(text());
        if (fd < 0) return;
        std::vector<char> buffer(kBuffer);
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Error(os_error(errno));
            }
            if (n == 0) break;
            if (archive_write_data(a_, buffer.data(), static_cast<std::size_t>(n)) < 0) throw Error(text());
        }
        if (archive_write_finish_entry(a_) < ARCHIVE_WARN) throw Error(text());
    }

    void finish() {
        // Closing writes the end of the tar and flushes gzip. It is done here and not left to the
        // destructor, which has no way to report a failure such as a full disk.
        if (archive_write_close(a_) != ARCHIVE_OK) throw Error("gzip: " + text());
    }

private:
    archive* a_;
};

// Walks the sources depth first and hands what it finds to whichever writer is set; exactly one of
// zip and tar must hold a value. It keeps references, so the paths and writers must outlive it.
// files counts archived regular files, not folders or skipped items.
struct Walk {
    const fs::path& final_path;
    const fs::path& partial_path;
    std::optional<ZipWriter>& zip;
    std::optional<TarGz>& tar;
    std::uint64_t files = 0;

    void source(const fs::path& src, const std::string& shown) {
        // Names are taken relative to the source's parent, so the source's own last part is kept:
        // /a/docs is stored as docs. The root is its own parent and serves as base itself, so it
        // gets no entry but its children do. Sources /a/x and /b/x share the name x, which the ZIP
        // writer refuses.
        fs::path base = src.has_parent_path() && src.parent_path() != src ? src.parent_path() : src;
        visit(base, src, shown);
    }

    void visit(const fs::path& base, const fs::path& path, const std::string& shown) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw Error(fmt::format("cannot read {}: {}", shown, os_error(errno)));
        // Links are never archived nor entered; FIFOs, sockets and devices
        // are left out too (opening a FIFO would wait for ever).
        if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return;
        // Keeps the archive out of itself when its folder lies within a source. Paths are compared
        // as text, which is why final_path is built on the canonical folder.
        if (path == final_path || path == partial_path) return;
        std::optional<std::string> name = archive_entry_name(base, path);
        if (S_ISDIR(st.st_mode)) {
            if (name) {
                if (zip) {
                    // In ZIP the trailing slash marks an entry as a folder; in tar the mode in st
                    // does.
                    zip->add_folder(*name + "/");
                } else {
                    try {
                        tar->add(*name, st, -1);
                    } catch (const Error& e) {
                        throw Error(std::string("tar: ") + e.what());
                    }
                }
            }
            DIR* dir = ::opendir(path.c_str());
            if (!dir) throw Error(fmt::format("cannot read {}: {}", shown, os_error(errno)));
            std::vector<std::string> children;
            // readdir returns null both at the end and on an error; with errno cleared first, a
            // nonzero value afterwards means an error. It is saved before closedir can change it.
            errno = 0;
            while (dirent* d = ::readdir(dir)) {
                std::string_view n = d->d_name;
                if (n != "." && n != "..") children.emplace_back(n);
            }
            int err = errno;
            ::closedir(dir);
            if (err) throw Error(fmt::format("cannot read {}: {}", shown, os_error(err)));
            // The names are collected and the folder closed before going deeper, so a deep tree
            // does not hold one open descriptor per level.
            for (const std::string& child : children) visit(base, path / child, shown);
            return;
        }
        if (!name) return;
        struct stat opened {};
        int fd = -1;
        try {
            // release hands over the bare descriptor, which is closed after the copy or in the
            // handlers below. opened then supplies the tar header instead of the earlier lstat
            // result, which may describe a file since replaced.
            fd = open_regular_file(path, FileLinks::Refuse, &opened).release();
        } catch (const std::system_error& e) {
            // Swapped for something else since the walk looked at it.
            if (e.code() == FileReadRefusal::not_regular || e.code() == std::errc::too_many_symbolic_link_levels) return;
            throw Error(fmt::format("cannot open {}: {}", path.string(), e.code().message()));
        }
        try {
            if (zip) {
                zip->add_file(*name, fd);
            } else {
                tar->add(*name, opened, fd);
            }
        } catch (const ZipCopyError& e) {
            ::close(fd);
            throw Error(fmt::format("cannot archive {}: {}", path.string(), e.what()));
        } catch (const Error& e) {
            ::close(fd);
            // ZIP errors that reach this handler already carry their "zip: " text and pass
            // unchanged; tar's add throws the bare detail, so the path is added here.
            if (zip) throw;
            throw Error(fmt::format("cannot archive {}: {}", path.string(), e.what()));
        }
        ::close(fd);
        ++files;
    }
};

// shown holds the sources as the user gave them, for messages, and needs an entry for each source
// at the same index. The checks that need no writing come first, so a bad name, an empty list or a
// missing folder fails before a temporary is made.
ArchiveExportResult export_local_archive(const std::vector<fs::path>& sources, const std::vector<std::string>& shown,
                                         const std::string& dest) {
    fs::path dest_path(dest);
    std::optional<ArchiveKind> kind = archive_kind_of(dest_path.filename().string());
    if (!kind) throw Error("unsupported_format: the archive name must end in .zip, .tar.gz or .tgz");
    if (sources.empty()) throw Error("nothing to export");
    struct stat st {};
    // An early answer that spares a long export in vain. A file may still appear later, so the
    // commit below has the last word.
    if (::stat(dest.c_str(), &st) == 0) throw Error(fmt::format("dest_exists: {} already exists", dest));
    fs::path folder = dest_path.parent_path();
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Error(fmt::format("the folder for {} does not exist", dest));
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) throw Error(fmt::format("cannot resolve {}: {}", folder.string(), ec.message()));
    fs::path final_path = canonical / dest_path.filename();
    // The archive is written into a temporary of this export without a
    // name in the user's folder, so two exports of one name never share a
    // file and a failed or killed one leaves nothing; a file of the user's
    // named like a temporary is never touched. Flushed before it takes the
    // final name, which never shows a cut archive and is never taken from a
    // file that appeared meanwhile.
    std::optional<AtomicFile> out;
    try {
        out.emplace(final_path, 0644, StaleTemps::OfThisName, TempFolder::Users);
    } catch (const std::system_error& e) {
        throw Error(fmt::format("cannot create {}: {}", final_path.string(), os_error(e.code().value())));
    }
    const fs::path partial_path = out->temp_path();
    const int fd = out->fd();
    std::uint64_t files = 0;
    {
        // Declared before the writer, so that it outlives it.
        std::optional<Utf8ThreadLocale> utf8;
        if (*kind == ArchiveKind::TarGz) utf8.emplace();
        std::optional<ZipWriter> zip;
        std::optional<TarGz> tar;
        if (*kind == ArchiveKind::Zip) {
            zip.emplace(fd);
        } else {
            tar.emplace(fd);
        }
        Walk walk{final_path, partial_path, zip, tar};
        for (std::size_t i = 0; i < sources.size(); ++i) walk.source(sources[i], shown[i]);
        if (zip) zip->finish();
        if (tar) tar->finish();
        // The count is copied out because walk and the writers end with this block. The tar writer
        // is thus freed and the thread's locale restored before the commit.
        files = walk.files;
    }
    try {
        out->commit(IfTargetExists::Fail);
    } catch (const AtomicFileRenameError& e) {
        if (e.code().value() == EEXIST) throw Error(fmt::format("dest_exists: {} appeared while exporting", dest));
        throw Error(fmt::format("cannot finish {}: {}", dest, os_error(e.code().value())));
    } catch (const std::system_error& e) {
        throw Error(fmt::format("cannot finish {}: {}", dest, os_error(e.code().value())));
    }
    ArchiveExportResult result;
    result.files = files;
    // The archive is already in place, so a failing stat does not fail the export; bytes then
    // keeps its initial value.
    if (::stat(final_path.c_str(), &st) == 0) result.bytes = static_cast<std::uint64_t>(st.st_size);
    return result;
}

}  // namespace

// Resolves each source against own_dirs first, so a refused one stops the export before anything
// is created. The resolved paths are walked while the original texts go along for messages. dest
// must name a folder: "a.zip" alone is refused.
ArchiveExportResult export_local_paths(const std::vector<std::string>& sources, const std::string& dest,
                                       const std::vector<fs::path>& own_dirs) {
    std::vector<fs::path> canonical;
    for (const std::string& source : sources) canonical.push_back(fs_guard::resolve_local_user_path(source, own_dirs));
    fs::path folder = fs::path(dest).parent_path();
    if (folder.empty()) throw Error(dest + " has no folder");
    fs_guard::resolve_local_user_path(folder.string(), own_dirs);
    return export_local_archive(canonical, sources, dest);
}

namespace {

asio::awaitable<Json> ftp_local_export(lib::Invocation& in) {
    auto sources = in.arg<std::vector<std::string>>("sources");
    std::string dest = in.arg<lib::LocalPath>("dest");
    std::vector<fs::path> own = fs_guard::own_data_dirs(in.app());
    // The work captures copies, so it does not depend on the invocation while it runs; own is
    // gathered beforehand, as it needs the app.
    auto work = [sources, dest, own] { return export_local_paths(sources, dest, own); };
    ArchiveExportResult r = co_await in.app().runtime().blocking("export", work);
    Json out = Json::object();
    out["files"] = r.files;
    out["bytes"] = r.bytes;
    co_return out;
}

}  // namespace

void register_export_commands(lib::CommandRegistry& commands) { commands.bind("ftp_local_export", &ftp_local_export); }

}  // namespace zolvet::ftp
