/*
 * Exercises the export of local paths into zip and tar.gz archives, from the choice of format and
 * the naming of entries to whole exports that race for one destination. Finished archives are
 * opened by unzip or Python's zipfile and tarfile, so the bytes are judged by readers that share
 * no code with the writer. The tests that write files work in a TempDir of their own, and they
 * need those tools and /tmp on the machine.
 */
#include "ftp/export/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <thread>
#include <vector>
#include <cstdlib>
#include <fstream>

namespace zolvet::ftp {
namespace {

namespace fs = std::filesystem;

// Only the end of the name decides, so ".zip" alone is enough, while a trailing space spoils it. A
// name that is not UTF-8 has no kind, even when it ends in .zip.
TEST(Export, ArchiveKindByLowerCasedName) {
    struct Case {
        std::string_view name;
        std::optional<ArchiveKind> kind;
    } cases[] = {
        {"a.zip", ArchiveKind::Zip},        {"A.ZiP", ArchiveKind::Zip},    {".zip", ArchiveKind::Zip},
        {"a.tar.gz", ArchiveKind::TarGz},   {"a.TGZ", ArchiveKind::TarGz},  {"a.gz", std::nullopt},
        {"a.tar", std::nullopt},            {"zip", std::nullopt},          {"", std::nullopt},
        {"a\xFF.zip", std::nullopt},        {"a.zip ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_kind_of(c.name), c.kind) << c.name;
}

TEST(Export, EntryNamesAreRelativeToTheSourceParent) {
    EXPECT_EQ(archive_entry_name("/w", "/w/site"), "site");
    EXPECT_EQ(archive_entry_name("/w", "/w/site/img/logo.png"), "site/img/logo.png");
    // The parent has no name relative to itself, so there is no entry to write.
    EXPECT_EQ(archive_entry_name("/w", "/w"), std::nullopt);
    EXPECT_EQ(archive_entry_name("/", "/etc"), "etc");
    // A lone E9 byte is not UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(archive_entry_name("/w", "/w/caf\xE9"), "caf\xEF\xBF\xBD");
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zolvet-export-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

int run(const std::string& command) { return std::system(command.c_str()); }

TEST(Export, ZipWriterIsReadByUnzipAndZipfile) {
    TempDir dir;
    fs::path src = dir.path / "src.txt";
    std::ofstream(src) << std::string(100000, 'x') << "end";
    fs::path zip_path = dir.path / "a.zip";
    int out = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    {
        ZipWriter zip(out);
        zip.add_folder("d/");
        int in = ::open(src.c_str(), O_RDONLY);
        zip.add_file("d/src.txt", in);
        ::close(in);
        int empty = ::open("/dev/null", O_RDONLY);
        zip.add_file("empty", empty);
        // The refused duplicate must leave the writer usable: finish still has to produce an
        // archive with exactly the three earlier entries, as the Python check below asserts.
        try {
            zip.add_file("empty", empty);
            ADD_FAILURE() << "a second entry of one name was taken";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "zip: duplicate entry name empty");
        }
        ::close(empty);
        zip.finish();
    }
    ::close(out);
    EXPECT_EQ(run("unzip -tq " + zip_path.string() + " >/dev/null"), 0);
    // The upper 16 bits of external_attr hold the Unix mode, which readers heed because
    // create_system 3 means Unix. Compression 0 is stored, for the folder, and 8 is deflate, used
    // even for the empty file. The fixed date of 1980 is the earliest a zip entry can hold.
    std::string check = "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist(); "
                        "assert [x.filename for x in i]==['d/','d/src.txt','empty']; "
                        "assert all(x.date_time==(1980,1,1,0,0,0) and x.create_system==3 for x in i); "
                        "assert [x.external_attr>>16 for x in i]==[0o40755,0o100644,0o100644]; "
                        "assert [x.compress_type for x in i]==[0,8,8]; "
                        "assert z.read('d/src.txt')==b'x'*100000+b'end'\" " +
                        zip_path.string();
    EXPECT_EQ(run(check), 0);
}

TEST(Export, ZipEntryOverFourGibFails) {
    TempDir dir;
    fs::path big = dir.path / "big";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The length is 4294967296, while a 32-bit size field ends at 4294967295.
    ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);  // sparse, one byte over the limit
    ::close(fd);
    int out = ::open((dir.path / "a.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ZipWriter zip(out);
    int in = ::open(big.c_str(), O_RDONLY);
    EXPECT_THROW(zip.add_file("big", in), ZipCopyError);
    ::close(in);
    ::close(out);
}

TEST(Export, TarEntriesCarryUtf8NamesInTheCLocale) {
    // The headless host never sets a locale: names outside ASCII must still
    // reach the archive as UTF-8 (a byte that is no UTF-8 as U+FFFD).
    std::string saved = std::setlocale(LC_ALL, nullptr);
    // The locale belongs to the whole process, and this call may overwrite the string the query
    // returned, which is why saved holds a copy.
    std::setlocale(LC_ALL, "C");
    TempDir dir;
    fs::create_directories(dir.path / "d\xC3\xA9p");
    std::ofstream(dir.path / "d\xC3\xA9p" / "caf\xC3\xA9.txt") << "cafe";
    std::ofstream(dir.path / "d\xC3\xA9p" / "x\xFFy") << "ff";
    fs::path dest = dir.path / "p.tgz";
    ArchiveExportResult got = export_local_paths({(dir.path / "d\xC3\xA9p").string()}, dest.string(), {});
    std::setlocale(LC_ALL, saved.c_str());
    // Folders are not counted: the archive has three members but only two files.
    EXPECT_EQ(got.files, 2u);
    EXPECT_FALSE(fs::exists(dir.path / "p.tgz.partial"));
    // The doubled backslashes leave the escapes for Python to read, so the command stays plain
    // ASCII and works under LC_ALL=C.
    std::string check = "LC_ALL=C /usr/bin/python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1]); "
                        "n=sorted(m.name for m in t.getmembers()); "
                        "assert n==['d\\u00e9p','d\\u00e9p/caf\\u00e9.txt','d\\u00e9p/x\\ufffdy'], ascii(n); "
                        "assert t.extractfile('d\\u00e9p/caf\\u00e9.txt').read()==b'cafe'\" " +
                        dest.string();
    EXPECT_EQ(run(check), 0);
}

TEST(Export, TwoExportsOfOneNameNeverShareAFile) {
    TempDir dir;
    fs::create_directories(dir.path / "site");
    std::ofstream(dir.path / "site" / "big.bin") << std::string(4 * 1024 * 1024, 'z');
    const fs::path dest = dir.path / "out.zip";
    for (int round = 0; round < 8; ++round) {
        // Each round starts with the name free for both exports; removing a file that is not there
        // is no error.
        fs::remove(dest);
        std::string errors[2];
        {
            std::vector<std::jthread> exports;
            for (int i = 0; i < 2; ++i) {
                // Each thread writes only its own slot of errors, so no lock is needed; i is
                // copied because the loop changes it. The jthreads join when the vector goes out
                // of scope, and only then are the slots read.
                exports.emplace_back([&, i] {
                    try {
                        export_local_paths({(dir.path / "site").string()}, dest.string(), {});
                    } catch (const std::exception& e) {
                        errors[i] = e.what();
                    }
                });
            }
        }
        // One wins; the other finds the name taken, before or after its work.
        const int failed = !errors[0].empty() + !errors[1].empty();
        EXPECT_EQ(failed, 1) << errors[0] << " / " << errors[1];
        for (const std::string& error : errors) {
            // rfind with position 0 tests for a prefix, so the text after the path is left open.
            if (!error.empty()) EXPECT_EQ(error.rfind("dest_exists: " + dest.string(), 0), 0u) << error;
        }
        EXPECT_EQ(std::system(("/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                               "assert z.testzip() is None\" " + dest.string()).c_str()),
                  0);
        // Nothing but the archive and its source may remain, so the losing export has to clear
        // away its own working file.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"out.zip", "site"}));
    }
}

}  // namespace
}  // namespace zolvet::ftp
