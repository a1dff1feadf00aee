/*
 * Checks how an update is judged before it is installed: the version inside the artifact, its
 * comparison with the installed and the declared version, the download URL and the file name taken
 * from a path. make_pe writes a small executable image byte by byte with put16 and put32, shaped
 * by PeShape, and version_of hands it to the reader. The refusal cases cut or change copies of
 * that one valid image at fixed offsets, so a change to the layout in make_pe has to be followed
 * in those tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "updates/artifact_version/artifact_version.h"
#include "updates/download.h"

namespace zolvet::updates {
namespace {

// ---- a small PE file: headers, one ".rsrc" section, a version resource ---------

void put16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v) {
    // Grows the buffer when the two bytes would end past it, so the write is in range. The low
    // byte goes first because PE fields are little-endian.
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = v & 0xff;
    b[at + 1] = v >> 8;
}
// Same rule for four bytes: 0x4550 becomes 50 45 00 00, the letters P and E followed by two zeros.
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// What a test may vary in the image. The address 0x3000 differs from the file position 0x200, so a
// reader that uses an RVA as a file offset lands past the image. The revision of 7 shows that the
// fourth number is left out of the result 1.4.0.
struct PeShape {
    std::string section_name = ".rsrc";
    std::uint16_t major = 1, minor = 4, build = 0, revision = 7;
    std::uint32_t va = 0x3000;
    bool with_version = true;
};

// MZ at 0, PE header at 0x80, one section header, resource data at 0x200:
// root dir (type 16) -> name dir -> language dir -> data entry -> resource
// holding VS_FIXEDFILEINFO after 40 bytes of other data.
std::vector<unsigned char> make_pe(const PeShape& shape = {}) {
    std::vector<unsigned char> b(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 60, 0x80);
    put32(b, 0x80, 0x4550);
    put16(b, 0x80 + 6, 1);      // one section
    put16(b, 0x80 + 20, 0xf0);  // optional header size
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header: 0x80 + 24 + 0xf0 = 0x188. This sum has to agree with the size stored at 0x80 + 20,
    // or a reader looks for the section in the wrong place.
    const std::size_t header = 0x80 + 24 + 0xf0;
    // The name field has eight bytes and needs no terminator: .rsrc$01 fills it, and a shorter
    // name is padded by the zeros already there.
    std::memcpy(&b[header], shape.section_name.data(), std::min<std::size_t>(8, shape.section_name.size()));
    const std::uint32_t raw = 0x200;
    put32(b, header + 12, shape.va);
    put32(b, header + 16, 0x200);  // raw size
    put32(b, header + 20, raw);
    // Root: one identifier entry, type 16 -> subdirectory at +0x18.
    put16(b, raw + 14, 1);
    put32(b, raw + 16, shape.with_version ? 16 : 3);
    // The high bit marks a subdirectory. The rest is an offset from the start of the resource
    // data, not of the file: 0x18 is a 16-byte directory header plus one 8-byte entry.
    put32(b, raw + 20, 0x80000000u | 0x18);
    // Name level: one entry -> subdirectory at +0x30.
    put16(b, raw + 0x18 + 14, 1);
    put32(b, raw + 0x18 + 16, 1);
    put32(b, raw + 0x18 + 20, 0x80000000u | 0x30);
    // Language level: one entry -> data entry at +0x48.
    put16(b, raw + 0x30 + 14, 1);
    put32(b, raw + 0x30 + 16, 0x409);
    put32(b, raw + 0x30 + 20, 0x48);
    // Data entry: RVA of the resource at +0x60, 120 bytes.
    put32(b, raw + 0x48, shape.va + 0x60);
    put32(b, raw + 0x48 + 4, 120);
    // 0x200 + 0x60 + 40 = 0x288. The resource ends at 0x260 + 120 = 0x2d8, so the 52-byte fixed
    // block fits.
    const std::size_t fixed = raw + 0x60 + 40;
    put32(b, fixed, 0xFEEF04BDu);
    // The first number takes the high half: 1 and 4 give 0x00010004. The cast comes first so that
    // the shift is done unsigned.
    put32(b, fixed + 8, static_cast<std::uint32_t>(shape.major) << 16 | shape.minor);
    put32(b, fixed + 12, static_cast<std::uint32_t>(shape.build) << 16 | shape.revision);
    return b;
}

std::optional<std::string> version_of(const std::vector<unsigned char>& bytes) { return pe_file_version(bytes); }

TEST(ArtifactVersion, ExecutableWalkReadsTheFileVersion) {
    EXPECT_EQ(version_of(make_pe()), "1.4.0");
    PeShape longer_name;
    longer_name.section_name = ".rsrc$01";
    EXPECT_EQ(version_of(make_pe(longer_name)), "1.4.0");
}

TEST(ArtifactVersion, ExecutableWalkRefusesEveryBrokenOrLyingFile) {
    std::vector<unsigned char> good = make_pe();
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"63 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 63)});
    // The cuts end, in turn, in the file header, before the section table, before the root entry,
    // after the first half of the data entry, inside the resource, just before the version numbers
    // and just after them. The last one, 0x2a0, still contains 1.4.0 but not the whole resource,
    // and must be refused as well.
    for (std::size_t cut : {0x90u, 0x180u, 0x210u, 0x250u, 0x268u, 0x290u, 0x2a0u}) {
        cases.push_back({"truncated", std::vector<unsigned char>(good.begin(), good.begin() + cut)});
    }
    auto with = [&](const char* what, auto change) {
        std::vector<unsigned char> b = good;
        change(b);
        cases.push_back({what, b});
    };
    with("not MZ", [](auto& b) { b[0] = 'X'; });
    with("PE offset past the end", [](auto& b) { put32(b, 60, 0xfffffff0u); });
    with("not PE", [](auto& b) { b[0x81] = 'X'; });
    // The start of the section name is cleared too; otherwise the first header would match and the
    // false count would not matter.
    with("section count past the end", [](auto& b) { put16(b, 0x80 + 6, 0xffff); put32(b, 0x80 + 24 + 0xf0, 0); });
    with("no version type", [](auto& b) { put32(b, 0x200 + 16, 3); });
    // Type 5 in the first entry keeps the scan going, so that it has to stop at the end of the
    // data and not at the claimed count.
    with("entry counts lie", [](auto& b) { put16(b, 0x200 + 14, 0xffff); put32(b, 0x200 + 16, 5); });
    with("directory offset past the end", [](auto& b) { put32(b, 0x200 + 20, 0x80000000u | 0x7ffffff0u); });
    // 0x1000 - 0x3000 would wrap to a huge offset in unsigned arithmetic.
    with("RVA below the section", [](auto& b) { put32(b, 0x248, 0x1000); });
    with("RVA past the raw size", [](auto& b) { put32(b, 0x248, 0x3000 + 0x200); });
    // Added to the position 0x260 in 32 bits, this size would wrap to 0x25f and seem to fit.
    with("size past the end", [](auto& b) { put32(b, 0x24c, 0xffffffffu); });
    with("no signature", [](auto& b) { put32(b, 0x200 + 0x60 + 40, 0); });
    // The signature is moved to 8 bytes before the end of the resource, so the version numbers at
    // +8 would lie outside it.
    with("signature without room", [](auto& b) {
        put32(b, 0x200 + 0x60 + 40, 0);
        put32(b, 0x200 + 0x60 + 112, 0xFEEF04BDu);
    });
    for (const Case& c : cases) EXPECT_EQ(version_of(c.bytes), std::nullopt) << c.what;
}

TEST(ArtifactVersion, VersionsParseAndCompare) {
    // Outer blanks, leading lower-case v letters and a suffix from the hyphen on are dropped. The
    // next line holds the largest 64-bit value; one more is refused below.
    EXPECT_EQ(parse_version(" v1.2.3-beta+7 "), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(parse_version("vv18446744073709551615"), (std::vector<std::uint64_t>{18446744073709551615u}));
    for (const char* bad : {"", "V1.2", "1..2", "1.2.", "18446744073709551616", "-1", "1.a", "+1", "v"}) {
        EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(compare_versions("1.2", "1.2.0"), std::strong_ordering::equal);
    EXPECT_EQ(compare_versions("1.10", "1.9"), std::strong_ordering::greater);
    EXPECT_EQ(compare_versions("1.2", "x"), std::nullopt);
}

TEST(ArtifactVersion, CheckWordsEveryRefusal) {
    const std::string running = "1.3.9";
    struct Case {
        ArtifactVersion artifact;
        std::optional<std::string> expected;
        std::optional<std::string> refusal;
    };
    // A blank declaration counts as none, and 1.4.0-rc.1 matches 1.4.0 because the suffix is not
    // compared. A declaration that does not parse, such as newest, is treated as a mismatch. An
    // artifact equal to the installed version is refused, since it has to be newer.
    const std::vector<Case> cases = {
        {VersionFound{"1.4.0"}, std::nullopt, std::nullopt},
        {VersionFound{"1.4.0"}, "v1.4.0", std::nullopt},
        {VersionFound{"1.4.0"}, "  ", std::nullopt},
        {VersionFound{"1.4.0"}, "1.4.0-rc.1", std::nullopt},
        {VersionFound{"1.4.0"}, "newest",
         "Refusing to install: the update manifest declared version newest but the downloaded build is version 1.4.0."},
        {VersionFound{"1.4.0"}, "1.5",
         "Refusing to install: the update manifest declared version 1.5 but the downloaded build is version 1.4.0."},
        {VersionFound{"1.3.9"}, std::nullopt,
         "Refusing to install: the downloaded build is version 1.3.9, which is not newer than the installed version "
         "1.3.9. The update manifest may have been tampered with."},
        {VersionFound{"x"}, std::nullopt,
         "Refusing to install: cannot compare artifact version x with installed version 1.3.9."},
        {VersionUnsupported{"why"}, std::nullopt,
         "Refusing to install: the update's real version could not be verified (why)."},
        {VersionUnreadable{"why"}, std::nullopt,
         "Refusing to install: this artifact's version should have been readable and was not (why)."},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> expected;
        if (c.expected) expected = *c.expected;
        EXPECT_EQ(check_artifact_version(c.artifact, running, expected), c.refusal) << c.expected.value_or("-");
    }
}

TEST(ArtifactVersion, KindsComeFromTheExtension) {
    // Folds the three possible results into one text, so that a wrong kind shows up in the failure
    // message along with its reason.
    auto reason = [](const char* path) {
        ArtifactVersion v = read_artifact_version(path);
        if (auto* u = std::get_if<VersionUnsupported>(&v)) return "unsupported: " + u->reason;
        if (auto* u = std::get_if<VersionUnreadable>(&v)) return "unreadable: " + u->reason;
        return "found: " + std::get<VersionFound>(v).version;
    };
    EXPECT_EQ(reason("/nowhere/setup"), "unsupported: no readable embedded version for a . artifact");
    EXPECT_EQ(reason("/nowhere/.exe"), "unsupported: no readable embedded version for a . artifact");
    EXPECT_EQ(reason("/nowhere/setup.ZIP"), "unsupported: no readable embedded version for a .zip artifact");
    EXPECT_EQ(reason("/nowhere/a.dmg"), "unsupported: a .dmg can only be inspected on macOS (needs hdiutil)");
    EXPECT_EQ(reason("/nowhere/a.MSI"),
              "unsupported: .msi carries its version in an OLE2 compound-document property table, which this build "
              "cannot parse");
    EXPECT_EQ(reason("/nowhere/a.EXE"), "unreadable: unreadable .exe version resource: read failed: No such file or directory");
    EXPECT_EQ(reason("/nowhere/a.deb"), "unreadable: no Version field in the .deb's control file");
    EXPECT_EQ(reason("/nowhere/a.app"), "unreadable: no CFBundleShortVersionString in the .app's Info.plist");
}

TEST(ArtifactVersion, ForeignPackageBytesAreUnreadable) {
    for (std::string bytes : {std::string(), std::string("!<arch>\n"), std::string("!<arch>\ncontrol.tar.gz  0  0  0  "
                                                                                   "100644  999999999 `\nxx")}) {
        EXPECT_EQ(deb_package_version(bytes), std::nullopt);
    }
}

TEST(DownloadUrl, OnlyHttpsFromAReleaseHost) {
    const std::vector<std::string> hosts = {"dl.example.test"};
    // Scheme and host are compared without regard to case, and user name, port, query and fragment
    // do not affect the verdict. A trailing dot, in contrast, makes a different host and is
    // refused below.
    for (const char* ok : {"https://dl.example.test/a.deb", "HTTPS://DL.EXAMPLE.TEST/a.deb",
                           "https://user:pw@dl.example.test:8443/a?b#c"}) {
        EXPECT_NO_THROW(validate_download_url(ok, hosts)) << ok;
    }
    struct Case {
        const char* url;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{
             {"not a url", "Invalid download URL"},
             {"http://dl.example.test/a.deb", "Download URL must use HTTPS"},
             {"https://dl.example.test./a.deb", "Download URL must be from the official release server"},
             {"https://other.test/a.deb", "Download URL must be from the official release server"},
             {"https://127.0.0.1/a.deb", "Download URL must be from the official release server"},
         }) {
        try {
            validate_download_url(c.url, hosts);
            ADD_FAILURE() << c.url;
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), c.text) << c.url;
        }
    }
}

TEST(DownloadNames, LastComponentOfAWindowsPath) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
    };
    // Both slashes separate, and a drive prefix is not part of the name. Trailing separators and a
    // final dot are passed over, so a/b/. gives b, but a final .. gives no name instead of falling
    // back to the component before it.
    for (const Case& c : std::vector<Case>{
             {"setup.deb", "setup.deb"},
             {"../../setup.deb", "setup.deb"},
             {"a\\b\\setup.deb", "setup.deb"},
             {"1.2.0/", "1.2.0"},
             {"a/b/.", "b"},
             {"C:setup.deb", "setup.deb"},
             {"C:\\x\\y", "y"},
             {"", std::nullopt},
             {".", std::nullopt},
             {"..", std::nullopt},
             {"a/..", std::nullopt},
             {"/", std::nullopt},
             {"C:", std::nullopt},
             {"C:\\", std::nullopt},
         }) {
        EXPECT_EQ(last_path_component(c.text), c.name) << c.text;
    }
    // The explicit length keeps the NUL inside the view; from the plain literal the view would end
    // after a.
    EXPECT_EQ(last_path_component(std::string_view("a\0b", 3)), std::nullopt);
}

}  // namespace
}  // namespace zolvet::updates
