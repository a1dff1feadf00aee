/*
 * Checks how a passphrase or a recovery phrase becomes the database key, and the sidecar file that
 * makes this repeatable. create_key_material yields the key, a recovery phrase and a sidecar;
 * write_sidecar stores the sidecar beside the database, and unlock_db_key reads it back and must
 * reach the same key from either secret. The tests start with the cost calibration and the single
 * key functions, then go through the written bytes, damaged sidecars and a write that fails
 * halfway.
 */
#include "sync/db/crypto_key.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/hex.h"
#include "sync/db/paths.h"
#include "support/test_support.h"

namespace zolvet::sync {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

// Cheap costs: the tests are about formats and routes, not strength.
constexpr KdfParams kCheap{1024, 1, 1};

using zolvet::test::error_of;

TEST(CalibrateKdf, FollowsTheTrialTimes) {
    struct Case {
        std::deque<std::optional<std::uint64_t>> trials;
        KdfParams expected;
    };
    // The rows fit 400 divided by the trial time, rounded down and held between 1 and 20: 200
    // gives 2, 90 gives 4, and 18 gives 22, cut to 20. A trial of 700 or 600, or one without a
    // time, moves on to less memory, from 65536 through 32768 to 19456. There a time of 1200 is
    // accepted with one pass, and no time at all gives 3.
    std::vector<Case> cases = {
        {{200}, {65536, 2, 1}},
        {{90}, {65536, 4, 1}},
        {{18}, {65536, 20, 1}},
        {{350}, {65536, 1, 1}},
        {{0}, {65536, 20, 1}},
        {{700, 600, 1200}, {19456, 1, 1}},
        {{std::nullopt, 100}, {32768, 4, 1}},
        {{std::nullopt, std::nullopt, std::nullopt}, {19456, 3, 1}},
    };
    for (auto& c : cases) {
        std::vector<std::uint32_t> asked;
        KdfParams got = calibrate_kdf_with([&](std::uint32_t m) {
            asked.push_back(m);
            // Each trial takes the next time from the queue, so a row must hold exactly as many as
            // the calibration asks for. The empty check after the call catches a calibration that
            // stops too early.
            auto t = c.trials.front();
            c.trials.pop_front();
            return t;
        });
        EXPECT_EQ(got, c.expected) << got.m_cost_kib << "/" << got.t_cost;
        EXPECT_TRUE(c.trials.empty());
    }
}

TEST(DeriveDbKey, RefusesBadCostsAndShortSalts) {
    // The first set asks for zero passes. The second has 15 KiB for two lanes, where Argon2 needs
    // at least 8 KiB per lane, so 16. The three-byte salt is below Argon2's minimum of 8 bytes and
    // fails in the derivation, hence the other prefix.
    EXPECT_EQ(error_of([] { derive_db_key(bytes_of("pw"), bytes_of("saltsaltsaltsalt"), {8, 0, 1}); }).rfind("argon2 params invalid: ", 0), 0u);
    EXPECT_EQ(error_of([] { derive_db_key(bytes_of("pw"), bytes_of("saltsaltsaltsalt"), {15, 1, 2}); }).rfind("argon2 params invalid: ", 0), 0u);
    EXPECT_EQ(error_of([] { derive_db_key(bytes_of("pw"), bytes_of("abc"), kCheap); }).rfind("argon2 derive failed: ", 0), 0u);
    EXPECT_EQ(derive_db_key(bytes_of("pw"), bytes_of("saltsaltsaltsalt"), kCheap).size(), 32u);
}

TEST(KeyTexts, CheckAndLiteral) {
    std::string key(32, '\x01');
    SecretBytes literal = db_key_literal(bytes_of(key));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(literal.data()), literal.size()), "x'" + to_hex(key) + "'");
    // 32 bytes give 64 hex digits, and the x and two quotes make 67.
    EXPECT_EQ(literal.size(), 67u);
    EXPECT_EQ(db_key_check(bytes_of(key)).size(), 64u);
    EXPECT_NE(db_key_check(bytes_of(key)), db_key_check(bytes_of(std::string(32, '\x02'))));
}

TEST(NormalizeRecoveryPhrase, FoldsCaseAndWhiteSpace) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"Abandon  ZOO\tzebra\nwrong", "abandon zoo zebra wrong"},
        {"  one two  ", "one two"},
        {" \t\n", ""},
        {"\u00c9T\u00c9\u2003ZOO", "\u00e9t\u00e9 zoo"},  // non-ASCII letters and an em space
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_recovery_phrase(c.in), c.out) << c.in;
}

// The later members are initialised from the earlier ones, so their order of declaration matters.
class SidecarTest : public ::testing::Test {
protected:
    test::TempDir tmp_{"zolvet-sidecar"};
    fs::path dir_ = tmp_.path();
    fs::path db_ = dir_ / "zolvet.db";
};

TEST_F(SidecarTest, WrittenBytesAndRoundTrip) {
    KeyMaterial m = create_key_material("correct horse", kCheap);
    write_sidecar(db_, m.sidecar);
    EXPECT_TRUE(sidecar_exists(db_));
    EXPECT_FALSE(fs::exists(dir_ / "zolvet.db.keyparams.tmp"));
    std::string text = read_file(dir_ / "zolvet.db.keyparams");
    // Pins the member order and the indentation of the file. A result of 0 from rfind with
    // position 0 means that the text starts with this prefix.
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"kdf\": {\n    \"m_cost_kib\": 1024,\n    \"t_cost\": 1,\n    \"p_cost\": 1\n  },\n  \"pass_salt\": \"", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    std::size_t words = 1;
    for (char c : m.recovery_phrase) words += c == ' ';
    EXPECT_EQ(words, 12u);

    SecretBytes by_pass = unlock_db_key(db_, "correct horse");
    EXPECT_TRUE(constant_time_equal(by_pass.view(), m.key.view()));
    // Capitals, tabs, doubled blanks and a line end are all folded by normalize_recovery_phrase,
    // so the phrase must still unlock.
    std::string shouted = "  ";
    for (char c : m.recovery_phrase) shouted += c == ' ' ? std::string(" \t ") : std::string(1, static_cast<char>(std::toupper(c)));
    SecretBytes by_phrase = unlock_db_key(db_, shouted + "\n");
    EXPECT_TRUE(constant_time_equal(by_phrase.view(), m.key.view()));
    // A passphrase is taken as typed: the leading blank makes it a different one, and it is not
    // the recovery phrase either.
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, " correct horse"); }), "incorrect passphrase or recovery phrase");
}

TEST_F(SidecarTest, ReadingFaults) {
    KeyMaterial m = create_key_material("correct horse", kCheap);
    // Starts from the intact sidecar each time, so the faults do not add up.
    auto with = [&](auto edit) {
        Sidecar s = m.sidecar;
        edit(s);
        write_sidecar(db_, s);
    };
    // Capitals and an unknown member still unlock.
    with([](Sidecar& s) {
        for (auto* f : {&s.pass_salt, &s.recovery_salt, &s.wrapped_key_recovery, &s.key_check})
            for (char& c : *f) c = static_cast<char>(std::toupper(c));
    });
    EXPECT_NO_THROW(unlock_db_key(db_, "correct horse"));
    write_file_atomically(sidecar_path(db_), R"({"version":7,"extra":1,"kdf":{"m_cost_kib":1024,"t_cost":1,"p_cost":1},"pass_salt":")" +
                                                 m.sidecar.pass_salt + R"(","recovery_salt":")" + m.sidecar.recovery_salt +
                                                 R"(","wrapped_key_recovery":")" + m.sidecar.wrapped_key_recovery +
                                                 R"(","key_check":")" + m.sidecar.key_check + "\"}");
    EXPECT_NO_THROW(unlock_db_key(db_, "correct horse"));

    // 62 digits are 31 whole bytes, so the text decodes but has the wrong length; 63 digits are
    // odd and do not decode. The passphrase is right in both cases, so the recovery fields are
    // checked even when they are not needed to unlock.
    with([](Sidecar& s) { s.wrapped_key_recovery.resize(62); });
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, "correct horse"); }), "wrapped key wrong length");
    with([](Sidecar& s) { s.wrapped_key_recovery.resize(63); });
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, "correct horse"); }).rfind("wrapped key not hex: ", 0), 0u);
    // Valid hex, but only three bytes, so the fault appears in the derivation and not in the
    // decoding.
    with([](Sidecar& s) { s.pass_salt = "abcdef"; });
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, "correct horse"); }).rfind("argon2 derive failed: ", 0), 0u);
    with([](Sidecar& s) { s.recovery_salt = "zz"; });
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, "correct horse"); }).rfind("recovery_salt: ", 0), 0u);

    // The key_check member is missing, which counts as corrupt. Bytes that are not UTF-8 and a
    // missing file count as unreadable.
    write_file_atomically(sidecar_path(db_), R"({"version":1,"kdf":{"m_cost_kib":1024,"t_cost":1,"p_cost":1},"pass_salt":"00","recovery_salt":"00","wrapped_key_recovery":"00"})");
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, "x"); }).rfind("keyparams sidecar corrupt: ", 0), 0u);
    write_file_atomically(sidecar_path(db_), "{\"version\":1,\"pass_salt\":\"\xff\xfe\"}");
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, "x"); }),
              "keyparams sidecar unreadable: the file is not valid UTF-8 text");
    fs::remove(sidecar_path(db_));
    EXPECT_EQ(error_of([&] { unlock_db_key(db_, "x"); }).rfind("keyparams sidecar unreadable: ", 0), 0u);
}

TEST_F(SidecarTest, AFailedWriteLeavesNoTemporary) {
    KeyMaterial m = create_key_material("correct horse", kCheap);
    // A file size limit fails the write as a full disk does, in a child so
    // that the limit ends with it.
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The sidecar is longer than 100 bytes, so the write breaks off partway. With SIGXFSZ
        // ignored it returns an error instead of killing the child.
        rlimit limit{.rlim_cur = 100, .rlim_max = 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child reports through its exit status and leaves by _exit, so it does not run the
        // destructors and leaves the shared folder to the parent.
        std::string error = error_of([&] { write_sidecar(db_, m.sidecar); });
        ::_exit(error == "sidecar write failed: File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SidecarTest, OnlyTheTemporarySiblingIsNotASidecar) {
    write_file_atomically(dir_ / "zolvet.db.keyparams.tmp", "{}");
    EXPECT_FALSE(sidecar_exists(db_));
}

}  // namespace
}  // namespace zolvet::sync
