/*
 * Checks how a stored item becomes an SSH credential, how names and error codes are classified,
 * how exec sessions follow their host's generation, and how exec timeouts and digests come out. No
 * test opens a connection: the registry test passes a null pointer in place of a session, so only
 * the bookkeeping runs. The registry is reached through free functions and outlives each call, so
 * that test depends on its order of steps and ends by removing the last entry it added.
 */
#include "ssh/exec/connection.h"
#include "ssh/exec/exec_run.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace zolvet::ssh {
namespace {

// An accepted item gives an empty string, so a case that should be refused but is not fails
// against its expected text. Exceptions other than Error pass through and fail the test.
std::string failure_of(std::string_view type, const Json& data) {
    try {
        ssh_credential_from_item(type, data);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(SshCredentialFromItem, Refusals) {
    struct Case {
        std::string type;
        Json data;
        std::string text;
    };
    // A host that is missing, empty or not a string gets the same refusal. Port 70000 is above
    // 65535 and is refused, while the next test shows -5 falling back to 22.
    const Case cases[] = {
        {"password", Json{{"host", "h"}}, "not an SFTP connection"},
        {"sftp", Json{{"host", "h"}, {"protocol", "ftp"}}, "not an SSH-capable connection (protocol is FTP/FTPS)"},
        {"sftp", Json{{"host", "h"}, {"protocol", "ftps"}}, "not an SSH-capable connection (protocol is FTP/FTPS)"},
        {"sftp", Json{{"host", ""}}, "connection has no host"},
        {"sftp", Json{{"host", 7}}, "connection has no host"},
        {"sftp", Json::object(), "connection has no host"},
        {"sftp", Json{{"host", "h"}, {"port", 70000}}, "connection port is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.dump());
        EXPECT_EQ(failure_of(c.type, c.data), c.text);
    }
}

TEST(SshCredentialFromItem, DefaultsAndEmptyFields) {
    // Apart from the host, each field here is empty, blank or of the wrong type. An empty protocol
    // is accepted, and the number given as username becomes an empty name, not "3".
    SshCredential a = ssh_credential_from_item(
        "sftp", Json{{"host", "h"}, {"protocol", ""}, {"port", "2222"}, {"password", ""}, {"passphrase", ""},
                     {"privateKey", " \n"}, {"username", 3}});
    EXPECT_EQ(a.host, "h");
    EXPECT_EQ(a.port, 22);  // a port in quotes is ignored
    EXPECT_EQ(a.username, "");
    EXPECT_FALSE(a.password);
    EXPECT_FALSE(a.passphrase);
    EXPECT_EQ(a.private_key, " \n");  // kept; blank keys are skipped at authentication

    SshCredential b = ssh_credential_from_item("sftp", Json{{"host", "h"}, {"port", -5}, {"username", "u"}});
    EXPECT_EQ(b.port, 22);
    EXPECT_EQ(b.username, "u");
    // The highest valid port is kept, which pins the upper bound as inclusive.
    SshCredential c = ssh_credential_from_item("sftp", Json{{"host", "h"}, {"port", 65535}});
    EXPECT_EQ(c.port, 65535);
}

TEST(SshConnection, TeamReferenceAndTimeouts) {
    // The colon is part of the prefix, and nothing needs to follow it.
    EXPECT_TRUE(is_team_reference("team:"));
    EXPECT_TRUE(is_team_reference("team:a:b"));
    EXPECT_FALSE(is_team_reference("team"));
    EXPECT_FALSE(is_team_reference("teamx:a"));
    // A blocking socket whose receive timeout expires reports "would block" on Linux, so that code
    // counts as a timeout beside the explicit one.
    EXPECT_TRUE(is_timeout_error(std::make_error_code(std::errc::operation_would_block)));
    EXPECT_TRUE(is_timeout_error(std::make_error_code(std::errc::timed_out)));
    EXPECT_TRUE(is_timeout_error(std::make_error_code(std::errc::interrupted)));
    EXPECT_FALSE(is_timeout_error(std::make_error_code(std::errc::connection_reset)));
}

TEST(SshExecRegistry, RegistrationFollowsTheGeneration) {
    // The key drops the brackets, lowers the case and appends the port, so different spellings of
    // one host share a generation.
    HostKeySnapshot snapshot = current_host_generation("[Reg-Host]", 2201);
    EXPECT_EQ(snapshot.key, "reg-host:2201");
    ExecHandle handle = register_exec_session(snapshot, nullptr, "conn-a", {});
    EXPECT_EQ(find_exec_session("conn-a"), handle);
    EXPECT_NO_THROW(check_host_generation(snapshot));

    // A removal between handshake and registration: refused, nothing cached.
    bump_host_generation(snapshot.key);
    try {
        register_exec_session(snapshot, nullptr, "conn-b", {});
        FAIL() << "registered after the bump";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), host_key_removed_text("reg-host:2201"));
        EXPECT_TRUE(std::string(e.what()).starts_with("HOST_KEY_REJECTED: the saved host key for reg-host:2201"));
    }
    // The refused registration did not renew the snapshot: once stale, it stays stale.
    EXPECT_THROW(check_host_generation(snapshot), Error);
    EXPECT_EQ(find_exec_session("conn-b"), nullptr);

    // The sweep drops only that host's sessions; the caller's reference lives on.
    register_exec_session(current_host_generation("other", 22), nullptr, "conn-c", {});
    // The count is 1, not 2, because conn-b was never stored.
    EXPECT_EQ(drop_exec_sessions_for_host("reg-host:2201"), 1u);
    EXPECT_EQ(find_exec_session("conn-a"), nullptr);
    EXPECT_NE(find_exec_session("conn-c"), nullptr);
    // Only the local handle still holds the session, which shows that the sweep released the
    // registry's reference.
    EXPECT_EQ(handle.use_count(), 1);
    EXPECT_EQ(drop_exec_sessions_for_host("reg-host:2201"), 0u);
    EXPECT_TRUE(remove_exec_session("conn-c"));
    EXPECT_FALSE(remove_exec_session("conn-c"));
}

}  // namespace
}  // namespace zolvet::ssh

namespace zolvet::ssh {
namespace {

TEST(SshExec, TimeoutClampAndDigest) {
    // No value means 30 seconds; given values are clamped to 1..300, so 0 becomes 1 and 1000
    // becomes 300.
    EXPECT_EQ(exec_timeout_of(std::nullopt).count(), 30);
    EXPECT_EQ(exec_timeout_of(0).count(), 1);
    EXPECT_EQ(exec_timeout_of(300).count(), 300);
    EXPECT_EQ(exec_timeout_of(1000).count(), 300);
    std::string abc = "abc";
    // This hashes its input: plain hex of "abc" would be 616263, while the expected text is its
    // 64-digit SHA-256.
    EXPECT_EQ(hex_lower({reinterpret_cast<const unsigned char*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zolvet::ssh
