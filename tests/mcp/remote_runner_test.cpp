// Approved agent work against OpenSSH's sshd on 127.0.0.1: an Ed25519 host
// key already trusted in the account's known hosts, the keys-only test user
// and a saved connection in the unlocked vault.
#include "mcp/agent_exec.h"
#include "mcp/guard/capture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "server_fixture.h"
#include "ssh/exec/connection.h"
#include "ssh/known_hosts/store.h"
#include "ssh/term/terminal.h"
#include "vault/items/item_write.h"
#include "vault/session/meta.h"
#include "vault/session/vault_state.h"
#include "vault/vault_fixture.h"

// The environment handed to posix_spawn below, so that sshd gets the same one as the test.
extern char** environ;

namespace zolvet::mcp {
namespace {

using namespace std::chrono_literals;

// Returns what the command writes to standard output. If the shell cannot be started or ends with
// a status other than 0, it throws with the command as the message, so a failed set-up step stops
// there.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error(command);
    std::array<char, 512> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    if (::pclose(pipe) != 0) throw std::runtime_error(command);
    return out;
}

// Reads in binary mode, so the key text arrives byte for byte. A file that cannot be opened gives
// an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// sshd on a free port of 127.0.0.1 for the test user "zolvet-ssh".
class Sshd {
public:
    Sshd() {
        auto d = dir_.path();
        command_output("ssh-keygen -q -t ed25519 -N '' -f " + (d / "host").string());
        command_output("ssh-keygen -q -t ed25519 -N '' -f " + (d / "user").string());
        key = read_file(d / "user");
        // "256 SHA256:... comment (ED25519)"
        std::istringstream listed(command_output("ssh-keygen -l -E sha256 -f " + (d / "host.pub").string()));
        std::string bits;
        // The first word is the key length and the second the fingerprint, already with its
        // SHA256: prefix. It is stored in this form as the known host later.
        listed >> bits >> fingerprint;
        std::filesystem::copy_file(d / "user.pub", d / "authorized_keys");
        std::filesystem::permissions(d, std::filesystem::perms::all);  // sshd reads, the user writes here
        std::filesystem::permissions(d / "authorized_keys", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::group_read |
                                                                 std::filesystem::perms::others_read);
        // Port 0 lets the system choose a free port. The probe must be closed again before sshd
        // can bind the number it found.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
        probe.close();
        // StrictModes is off because the folder was just opened to everybody, and sshd would
        // otherwise refuse the authorized keys in it. Passwords are off as well, so the generated
        // user key is the only way in. The sftp subsystem runs inside sshd and needs no separate
        // program; the file writes use it.
        std::ofstream(d / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host").string()
                                         << "\nPidFile " << (d / "pid").string() << "\nAuthorizedKeysFile "
                                         << (d / "authorized_keys").string()
                                         << "\nStrictModes no\nPasswordAuthentication no\nUsePAM no\n"
                                            "KbdInteractiveAuthentication no\nAllowUsers zolvet-ssh\nLogLevel ERROR\n"
                                            "Subsystem sftp internal-sftp\n";
        // OpenSSH's sshd uses this folder for privilege separation on many Linux systems and does
        // not start without it.
        std::filesystem::create_directories("/run/sshd");
        std::string conf = (d / "sshd_config").string();
        // With -D sshd stays in the foreground, so pid_ is the server itself and can be signalled
        // and waited for. The program is given by its full path, which sshd asks for. The string
        // conf must live until the spawn, since the array only points into it.
        const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("sshd did not start");
        }
        // Waits up to 1500 times 10 ms, or 15 seconds, until the port accepts connections, since
        // the spawn returns before sshd listens.
        for (int i = 0; i < 1500 && !test::port_accepts(port); ++i) std::this_thread::sleep_for(10ms);
    }
    // Waiting after the signal collects the process, so it is gone before its temporary folder is
    // removed with the members.
    ~Sshd() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::path folder() const { return dir_.path(); }
    std::uint16_t port = 0;
    std::string key;
    std::string fingerprint;

private:
    zolvet::test::TempDir dir_{"zolvet-mcp-sshd"};
    pid_t pid_ = 0;
};

// Gives each test its own server, app, vault and runner. The members are destroyed from last to
// first, so the runner goes before the app and the server goes last.
class McpRemoteRunner : public ::testing::Test {
protected:
    // The order counts. The vault gets its row in the database and its data key first, because
    // saving the connection needs an unlocked vault. The host key is stored before any test
    // connects, so the server is already known then.
    McpRemoteRunner() {
        guard::install_agent_pty_capture();  // the agent terminal's capture, as at start-up
        auto db = app_.app.state<sync::SyncDb>();
        // The runner is given only the app, so the vault has to be among the app's states.
        app_.app.states().manage(vault_);
        std::string kdf = to_compact(vault_core::serialize_vault_kdf(vault::test::cheap_block(key_.view(), "p", vault::test::kWords)));
        sync::with_sync_conn(*db, [&](sync::Connection& c) { vault::insert_vault_meta(c, vault::test::meta_row(kdf)); });
        // A clone is installed, so the fixture keeps a key of its own.
        vault::with_vault_state(*vault_, [&](vault::VaultSession& s) { vault::install_data_key(s, key_.clone()); });
        Json data = {{"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", sshd_.port}, {"username", "zolvet-ssh"},
                     {"privateKey", sshd_.key}};
        vault::PutItem item{std::nullopt, "sftp", "Box", std::nullopt, std::nullopt, std::move(data)};
        vault::check_put_item(item);
        // The id given to the saved item is what the tests pass to the runner as the connection.
        conn_ = vault::put_item_blocking(*vault_, *db, std::move(item))["id"];
        ssh::save_known_host(ssh::known_hosts_path(app_.app),
                             ssh::KnownHost{"127.0.0.1", sshd_.port, "ssh-ed25519", sshd_.fingerprint, 1});
    }
    // These calls take no app, so the sessions and terminals do not belong to the fixture and must
    // be closed here. This runs before the members are destroyed, while sshd is still up, and
    // keeps one test's connections out of the next.
    ~McpRemoteRunner() override {
        ssh::drop_all_exec_sessions();
        ssh::close_agent_terminals_for_host(ssh::host_port_key("127.0.0.1", sshd_.port));
    }

    // Starts the task on the app's runtime and blocks until it has a result, so a test can call it
    // like a plain function.
    AgentExecResult run(const std::string& command, std::chrono::nanoseconds timeout, RunMode mode) {
        return test::run_task(app_.runtime, runner_.run_command(conn_, command, timeout, mode));
    }
    // An empty conn means the saved connection. Without a mode the runner gets no permissions to
    // set.
    AgentExecResult put(const std::string& path, std::string content, std::optional<std::uint32_t> mode = std::nullopt,
                        std::string conn = {}) {
        return test::run_task(app_.runtime, runner_.put_file(conn.empty() ? conn_ : conn, path, std::move(content), mode));
    }
    // Keeps the order in which the events were emitted, so front and back are the first and the
    // latest of that name.
    std::vector<Json> events(std::string_view name) {
        std::vector<Json> out;
        for (auto& [n, payload] : app_.emitter.events()) {
            if (n == name) out.push_back(payload);
        }
        return out;
    }

    Sshd sshd_;
    test::ServerApp app_;
    std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
    SecretBytes key_ = vault::test::test_key();
    std::string conn_;
    RemoteCommandRunner runner_{app_.app};
};

// For runs that should succeed. A failure text is added to the test's failures and an empty output
// is returned, so the checks that follow still run and nothing throws.
AgentExecOutput output_of(const AgentExecResult& result) {
    if (auto* failure = std::get_if<std::string>(&result)) ADD_FAILURE() << *failure;
    return std::holds_alternative<AgentExecOutput>(result) ? std::get<AgentExecOutput>(result) : AgentExecOutput{};
}
// The counterpart for runs that should fail: an unexpected output marks the test as failed and
// gives an empty string.
std::string failure_of(const AgentExecResult& result) {
    EXPECT_TRUE(std::holds_alternative<std::string>(result));
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : std::string();
}

TEST_F(McpRemoteRunner, TeamConnectionsAreRefusedBeforeAnyNetworkWork) {
    const std::string text = "team connections are not available over MCP";
    EXPECT_EQ(failure_of(test::run_task(app_.runtime, runner_.run_command("team:abc", "id", 5s, RunMode::Background))), text);
    // The prefix with its colon is enough, even when no id follows, and the refusal is the same
    // for both run modes and for file writes.
    EXPECT_EQ(failure_of(test::run_task(app_.runtime, runner_.run_command("team:", "id", 5s, RunMode::VisibleTab))), text);
    EXPECT_EQ(failure_of(put("/tmp/x", "x", std::nullopt, "team:abc")), text);
    // Four bytes are not a team reference: it is looked up (and not found).
    EXPECT_NE(failure_of(test::run_task(app_.runtime, runner_.run_command("team", "id", 5s, RunMode::Background))), text);
    // A refused run leaves no record of a command, since none was carried out.
    EXPECT_TRUE(events("ssh-term-ai-exec").empty());
}

TEST_F(McpRemoteRunner, BackgroundRunsCarryStatusStreamsAndTheirCut) {
    AgentExecOutput plain = output_of(run("echo out; echo err >&2; exit 3", 10s, RunMode::Background));
    EXPECT_EQ(plain.stdout_text, "out\n");
    EXPECT_EQ(plain.stderr_text, "err\n");
    // A status other than 0 is still a result with output, not a failure of the run.
    EXPECT_EQ(plain.exit_code, 3);
    EXPECT_FALSE(plain.truncated);
    // The second run goes over the cached session. The note of a cut that
    // the command prints itself is output, not a cut.
    AgentExecOutput marked = output_of(run("echo ok; echo '[output truncated at 256 KB]' >&2", 10s, RunMode::Background));
    EXPECT_FALSE(marked.truncated);
    EXPECT_EQ(marked.stdout_text, "ok\n");
    EXPECT_EQ(marked.stderr_text, "[output truncated at 256 KB]\n");
    // Each background run so far has been reported once.
    EXPECT_EQ(events("ssh-term-ai-exec").size(), 2u);
    // 300,000 bytes are more than the 262,144 of 256 KB, so the text is cut and the note is put on
    // a line of its own. The doubled backslash reaches the shell as a single one, and tr turns the
    // zero bytes into the letter a.
    AgentExecOutput cut_stream = output_of(run("head -c 300000 /dev/zero | tr '\\0' a", 10s, RunMode::Background));
    EXPECT_TRUE(cut_stream.truncated);
    EXPECT_TRUE(cut_stream.stdout_text.ends_with("a\n[output truncated at 256 KB]"));
    // A time-out of 0 runs with one second: the command is cut off.
    AgentExecResult cut = run("sleep 20; echo finished", 0s, RunMode::Background);
    // Either a failure text or partial output is accepted here. What counts is that the command
    // did not get as far as its echo.
    if (auto* output = std::get_if<AgentExecOutput>(&cut)) {
        EXPECT_EQ(output->stdout_text.find("finished"), std::string::npos);
    }
}

TEST_F(McpRemoteRunner, FileWritesHonourTheLimitTheModeAndTheDigest) {
    auto folder = sshd_.folder();
    // 262,145 is one byte over 256 * 1024, and the message gives both numbers. The next case
    // writes exactly the limit and must pass.
    std::string limit_text = failure_of(put((folder / "big").string(), std::string(262'145, 'x')));
    EXPECT_EQ(limit_text, "file is 262145 bytes; the limit for one MCP write is 262144");

    auto exact = folder / "exact";
    // 420 is 0644 in octal: 6 * 64 + 4 * 8 + 4.
    AgentExecOutput written = output_of(put(exact.string(), std::string(262'144, 'y'), 420u));
    EXPECT_EQ(std::filesystem::file_size(exact), 262'144u);
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves the digest after it open.
    EXPECT_EQ(written.stdout_text.rfind("wrote 262144 bytes to " + exact.string() + "\nsha256 ", 0), 0u);
    EXPECT_EQ(std::filesystem::status(exact).permissions() & std::filesystem::perms::mask,
              static_cast<std::filesystem::perms>(0644));

    // Without a mode an existing file keeps its permissions.
    std::filesystem::permissions(exact, static_cast<std::filesystem::perms>(0666));
    auto empty = output_of(put(exact.string(), ""));
    // This is the well-known SHA-256 of empty input. Writing nothing also empties the file, which
    // held 262,144 bytes before.
    EXPECT_EQ(empty.stdout_text, "wrote 0 bytes to " + exact.string() +
                                     "\nsha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(std::filesystem::file_size(exact), 0u);
    EXPECT_EQ(std::filesystem::status(exact).permissions() & std::filesystem::perms::mask,
              static_cast<std::filesystem::perms>(0666));
    // A file write is recorded in the form of a command, with its byte count and digest in place
    // of the content.
    Json record = events("ssh-term-ai-exec").back();
    EXPECT_EQ(record["command"], "sftp put " + exact.string());
    EXPECT_EQ(record["stdout"], "0 bytes written, sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(record["exitCode"], 0);

    auto missing = folder / "no-such-folder" / "f";
    std::string failed = failure_of(put(missing.string(), "z"));
    // Only the beginning is compared, because the reason after the colon is not fixed here.
    EXPECT_EQ(failed.rfind("create " + missing.string() + " failed: ", 0), 0u) << failed;
    EXPECT_FALSE(ssh::find_exec_session(conn_));  // the next command opens a new session
    EXPECT_EQ(output_of(put(exact.string(), "again")).exit_code, 0);
}

TEST_F(McpRemoteRunner, VisibleTabRunsInTheAgentTerminalAndReusesIt) {
    // The shell works out the sum, so an echo of the typed line would show $((1+1)) and not vis-2.
    // Finding vis-2 proves that the command really ran.
    AgentExecOutput first = output_of(run("echo vis-$((1+1))", 20s, RunMode::VisibleTab));
    EXPECT_NE(first.stdout_text.find("vis-2"), std::string::npos) << first.stdout_text;
    EXPECT_EQ(first.exit_code, 0);
    // The status comes from a function, because a plain exit 4 would end the shell in the tab that
    // the test wants to see reused.
    AgentExecOutput second = output_of(run("exit_code() { return 4; }; exit_code", 20s, RunMode::VisibleTab));
    EXPECT_EQ(second.exit_code, 4);
    auto sessions = events("mcp:terminal_ai_session");
    // Every visible run announces its session, also when the tab is already there, and the equal
    // termId shows that it is the same one.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["connId"], conn_);
    EXPECT_EQ(sessions[0]["termId"], sessions[1]["termId"]);
    EXPECT_TRUE(events("ssh-term-ai-exec").empty());  // a visible run shows in its tab instead
}

TEST_F(McpRemoteRunner, VisibleTabRefusesASecondCommandAndReopensAClosedTab) {
    // It needs a thread of its own, since run blocks until the command has ended. A deferred start
    // would wait for get, and the loop below would see no session.
    auto busy = std::async(std::launch::async, [&] { return run("sleep 8; echo slept", 30s, RunMode::VisibleTab); });
    // Waits up to 2000 times 5 ms, or 10 seconds, for the first run to announce its tab. The sleep
    // of 8 seconds in that run keeps the terminal busy while the second command is tried.
    for (int i = 0; i < 2000 && events("mcp:terminal_ai_session").empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failure_of(run("echo second", 20s, RunMode::VisibleTab)), "a command is already running");
    // The refused command does not disturb the running one, which still finishes with its output.
    EXPECT_NE(output_of(busy.get()).stdout_text.find("slept"), std::string::npos);

    // The user closes the tab: the next run opens a new one.
    ssh::close_agent_terminals_for_host(ssh::host_port_key("127.0.0.1", sshd_.port));
    EXPECT_EQ(output_of(run("echo again", 20s, RunMode::VisibleTab)).exit_code, 0);
    auto sessions = events("mcp:terminal_ai_session");
    ASSERT_GE(sessions.size(), 2u);
    // Different ids for the first and the latest session show that a new tab was opened.
    EXPECT_NE(sessions.front()["termId"], sessions.back()["termId"]);
}

}  // namespace
}  // namespace zolvet::mcp
