#include "mcp/bridge_install/bridge_install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/error.h"
#include "core/hex.h"

namespace zolvet::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBase = "https://dl.zolvet.app/mcp-bridge/";
const std::string kBridgeBytes = "#!/bin/sh\necho bridge\n";

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class BridgeInstall : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("bridge-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Installs with a fetcher that answers `outcome`; the error code, or "" on success.
    std::string install(FetchOutcome outcome, std::optional<std::string_view> digest, std::string_view version = "1.1.3") {
        BridgeFetcher fetch = [&](const std::string& url) {
            urls_.push_back(url);
            // Nothing is ever in place before the digest was checked.
            EXPECT_TRUE(fs::is_directory(dir_ / ".staging"));
            EXPECT_FALSE(fs::exists(dir_ / ".staging" / "bridge.part"));
            return outcome;
        };
        try {
            fs::path program = bridge_install(fetch, dir_, kBase, version, digest);
            EXPECT_EQ(program, dir_ / "zolvet-mcp-bridge");
            return "";
        } catch (const Error& e) {
            return e.text();
        }
    }

    fs::path dir_;
    std::vector<std::string> urls_;
};

TEST_F(BridgeInstall, InstallsVerifiedBytesExecutableWithARecord) {
    const std::string digest = sha256(kBridgeBytes);
    ASSERT_EQ(install(kBridgeBytes, digest), "");
    EXPECT_EQ(urls_, std::vector<std::string>{"https://dl.zolvet.app/mcp-bridge/1.1.3/zolvet-mcp-bridge-x86_64-unknown-linux-gnu"});
    const fs::path program = dir_ / "zolvet-mcp-bridge";
    EXPECT_EQ(read_file(program), kBridgeBytes);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(dir_ / ".staging"));

    const std::string record = read_file(dir_ / "installed.json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(record, m, std::regex(
        "\\{\n  \"version\": \"1\\.1\\.3\",\n  \"sha256\": \"([0-9a-f]{64})\",\n"
        "  \"installedAt\": \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z\"\n\\}")))
        << record;
    EXPECT_EQ(m[1].str(), digest);

    BridgeStatus status = bridge_status(dir_, "1.1.3");
    EXPECT_EQ(bridge_status_json(status).dump(),
              R"({"state":"installed","path":")" + program.string() + R"(","installedVersion":"1.1.3","appVersion":"1.1.3"})");
    EXPECT_EQ(bridge_status(dir_, "1.2.0").state, "update_available");

    // An update replaces the program; no put-aside copy stays behind.
    const std::string next = kBridgeBytes + "# 1.2.0\n";
    ASSERT_EQ(install(next, sha256(next), "1.2.0"), "");
    EXPECT_EQ(read_file(program), next);
    EXPECT_EQ(bridge_status(dir_, "1.2.0").state, "installed");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        ++entries;
        EXPECT_EQ(entry.path().filename().string().find(".old-"), std::string::npos);
    }
    EXPECT_EQ(entries, 2u);  // the program and its record
}

TEST_F(BridgeInstall, AnUpperCaseDigestStillMatches) {
    std::string upper = sha256(kBridgeBytes);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(install(kBridgeBytes, upper), "");
}

TEST_F(BridgeInstall, FailuresKeepThePreviousProgramAndRecord) {
    ASSERT_EQ(install(kBridgeBytes, sha256(kBridgeBytes)), "");
    const std::string record = read_file(dir_ / "installed.json");
    struct Case {
        FetchOutcome outcome;
        std::optional<std::string> digest;
        std::string code;
    };
    const Case cases[] = {
        {FetchFailure::NotPublished, sha256("x"), "bridge_not_published_for_this_version"},
        {FetchFailure::Other, sha256("x"), "bridge_download_failed"},
        {std::string("other bytes"), sha256(kBridgeBytes), "bridge_checksum_mismatch"},
        {std::string("other bytes"), sha256("other bytes").substr(1), "bridge_checksum_mismatch"},
        {std::string("other bytes"), std::nullopt, "bridge_cannot_verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        urls_.clear();
        std::optional<std::string_view> digest;
        if (c.digest) digest = *c.digest;
        EXPECT_EQ(install(c.outcome, digest, "1.2.0"), c.code);
        EXPECT_EQ(read_file(dir_ / "zolvet-mcp-bridge"), kBridgeBytes);
        EXPECT_EQ(read_file(dir_ / "installed.json"), record);
        EXPECT_FALSE(fs::exists(dir_ / ".staging"));
        if (!c.digest) {
            EXPECT_TRUE(urls_.empty());  // nothing is fetched that could not be verified
        }
    }
}

TEST_F(BridgeInstall, StatusComesFromTheFilesOnDisk) {
    EXPECT_EQ(bridge_status_json(bridge_status(dir_, "1.1.3"))["state"], "not_installed");
    EXPECT_TRUE(bridge_status_json(bridge_status(dir_, "1.1.3"))["installedVersion"].is_null());
    write_file(dir_ / "zolvet-mcp-bridge", "x");  // a program without a record
    EXPECT_EQ(bridge_status(dir_, "1.1.3").state, "not_installed");
    fs::remove(dir_ / "zolvet-mcp-bridge");
    write_file(dir_ / "installed.json", R"({"version":"1.0.0","sha256":"ab","installedAt":"t"})");
    BridgeStatus no_program = bridge_status(dir_, "1.1.3");  // a record without the program
    EXPECT_EQ(no_program.state, "not_installed");
    EXPECT_EQ(no_program.installed_version, "1.0.0");
}

TEST_F(BridgeInstall, UnreadableRecordsAreNoRecord) {
    const std::string_view records[] = {
        "",
        "[]",
        R"({"version":"1","sha256":"a"})",
        R"({"version":1,"sha256":"a","installedAt":"t"})",
        R"({"version":"1","version":"2","sha256":"a","installedAt":"t"})",
        R"({"version":"1","sha256":"a","installedAt":"t"} x)",
    };
    for (std::string_view text : records) {
        SCOPED_TRACE(text);
        write_file(dir_ / "installed.json", text);
        EXPECT_EQ(read_installed_json(dir_), std::nullopt);
    }
    write_file(dir_ / "installed.json", R"({"installedAt":"t","extra":1,"sha256":"a","version":"1"})");
    ASSERT_TRUE(read_installed_json(dir_));
    EXPECT_EQ(read_installed_json(dir_)->version, "1");
}

TEST_F(BridgeInstall, StagingIsRemovedWhateverItHolds) {
    fs::create_directories(dir_ / ".staging" / "deep");
    write_file(dir_ / ".staging" / "bridge.part", "left over");
    remove_bridge_staging(dir_);
    EXPECT_FALSE(fs::exists(dir_ / ".staging"));
    remove_bridge_staging(dir_);  // a missing folder is fine
}

TEST(BridgeInstallHelpers, DigestsCompareCaseInsensitivelyAndWhole) {
    EXPECT_TRUE(digests_match("ab01", "AB01"));
    EXPECT_FALSE(digests_match("ab01", "ab02"));
    EXPECT_FALSE(digests_match("ab01", "ab0"));
    EXPECT_FALSE(digests_match("ab01", "ab01 "));
    EXPECT_TRUE(digests_match("", ""));
}

TEST(BridgeInstallHelpers, TheDownloadUrlNeedsADigestFirst) {
    EXPECT_EQ(bridge_download_url("https://h/b/", "2.0.1", "ab"), "https://h/b/2.0.1/zolvet-mcp-bridge-x86_64-unknown-linux-gnu");
    EXPECT_THROW(
        {
            try {
                bridge_download_url("https://h/b/", "2.0.1", std::nullopt);
            } catch (const Error& e) {
                EXPECT_EQ(e.text(), "bridge_cannot_verify");
                throw;
            }
        },
        Error);
}

}  // namespace
}  // namespace zolvet::mcp
