#include "ssh/term/terminal.h"

#include <libssh2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "ssh/known_hosts/store.h"
#include "mcp/guard/capture.h"
#include "ssh/term/input_pacer.h"
#include "support/test_support.h"

extern char** environ;

namespace zolvet::ssh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A piece of input never begins with a carriage return unless the input
// does or a run of them is longer than the carry: the server does not report
// such a write.
TEST(SshTermInputPieces, CarriageReturnsAfterACutGoWithThePiece) {
    struct Case {
        std::string rest;
        std::size_t limit;
        std::size_t want;
    };
    const std::string cr_run(kCarriageReturnCarry + 5, '\r');
    const Case cases[] = {
        {"abcdef", 4, 4},
        {"abc", 8, 3},
        {"abcd\refgh", 4, 5},
        {"abcd\r\r\ref", 4, 7},
        {"abcd\r", 4, 5},
        {"\rabc\rdef", 4, 5},  // begins with one: only the start of the input can
        {"ab", 0, 1},
        {"abcd" + cr_run + "x", 4, 4 + kCarriageReturnCarry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest.substr(0, 12));
        EXPECT_EQ(input_piece_length(c.rest, c.limit), c.want);
    }
}

// ---------------------------------------------------------------- sshd

// OpenSSH's sshd on a free port of 127.0.0.1; the keys-only test user.
class Sshd {
public:
    Sshd() {
        auto d = dir_.path();
        run("ssh-keygen -q -t ed25519 -N '' -f " + (d / "host").string());
        run("ssh-keygen -q -t ed25519 -N '' -f " + (d / "user").string());
        key = read_file(d / "user");
        std::filesystem::copy_file(d / "user.pub", d / "authorized_keys");
        std::filesystem::permissions(d, std::filesystem::perms::all);  // sshd reads as the user
        std::filesystem::permissions(d / "authorized_keys", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::group_read |
                                                                 std::filesystem::perms::others_read);
        port = free_port();
        std::ofstream(d / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host").string()
                                         << "\nPidFile " << (d / "pid").string() << "\nAuthorizedKeysFile "
                                         << (d / "authorized_keys").string()
                                         << "\nStrictModes no\nPasswordAuthentication no\nUsePAM no\n"
                                            "KbdInteractiveAuthentication no\nAllowUsers zolvet-ssh\nLogLevel ERROR\n";
        std::filesystem::create_directories("/run/sshd");
        std::string conf = (d / "sshd_config").string();
        const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            throw std::runtime_error("sshd did not start");
        }
        for (int i = 0; i < 1500 && !accepting(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~Sshd() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port = 0;
    std::string key;

private:
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
    }
    static std::uint16_t free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    bool accepting() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    test::TempDir dir_{"zolvet-sshd"};
    pid_t pid_ = 0;
};

struct Recorder final : Emitter {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mu);
        events.emplace_back(name, payload);
    }
    std::vector<Json> named(std::string_view name) {
        std::lock_guard lock(mu);
        std::vector<Json> out;
        for (auto& e : events) {
            if (e.first == name) out.push_back(e.second);
        }
        return out;
    }
    // The exit event of `id`, waited for with a generous deadline.
    std::optional<Json> exit_of(const std::string& id) {
        for (int i = 0; i < 3000; ++i) {
            for (const Json& e : named("ssh-term-exit")) {
                if (e["id"] == id) return e;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

class AgentTerminal : public ::testing::Test {
protected:
    // An agent terminal as the MCP tools open it: a shell on a 120x30 PTY
    // replaced by the marked `sh`, registered under `conn_id`.
    std::string open(const std::string& conn_id) {
        mcp::guard::install_agent_pty_capture();  // as the program does at start-up
        auto work = [&]() -> asio::awaitable<std::string> {
            HostKeySnapshot snapshot = current_host_generation("127.0.0.1", sshd.port);
            std::unique_ptr<SshSession> ssh = co_await SshSession::connect(runtime.io().get_executor(), "127.0.0.1", sshd.port);
            LIBSSH2_SESSION* raw = ssh->raw();
            int fd = ssh->socket_fd();
            std::function<int()> handshake = [&] { return libssh2_session_handshake(raw, fd); };
            if (co_await ssh->call(handshake) != 0) throw Error("handshake");
            co_await ssh_userauth_private_key(*ssh, "zolvet-ssh", sshd.key, std::nullopt);
            LIBSSH2_CHANNEL* channel = nullptr;
            std::function<int()> open = [&] {
                channel = libssh2_channel_open_session(raw);
                return channel ? 0 : libssh2_session_last_errno(raw);
            };
            if (co_await ssh->call(open) != 0) throw Error("channel");
            std::function<int()> pty = [&] {
                return libssh2_channel_request_pty_ex(channel, "xterm-256color", 14, nullptr, 0, 120, 30, 0, 0);
            };
            if (co_await ssh->call(pty) != 0) throw Error("pty");
            std::function<int()> shell = [&] { return libssh2_channel_shell(channel); };
            if (co_await ssh->call(shell) != 0) throw Error("shell");
            std::string preamble = "exec /bin/sh -i\nPS1=\"$(printf '\\033]133;A\\007')zolvet$ \"; export PS1\n";
            std::size_t sent = 0;
            std::function<int()> write = [&] {
                ssize_t n = libssh2_channel_write(channel, preamble.data() + sent, preamble.size() - sent);
                if (n > 0) sent += static_cast<std::size_t>(n);
                return n < 0 ? static_cast<int>(n) : (sent < preamble.size() ? LIBSSH2_ERROR_EAGAIN : 0);
            };
            if (co_await ssh->call(write) != 0) throw Error("preamble");
            co_return register_agent_terminal(app, OpenedSsh{std::move(ssh), snapshot, {}}, channel, conn_id);
        };
        std::string id = asio::co_spawn(runtime.io(), work(), asio::use_future).get();
        opened.push_back(id);
        return id;
    }

    // No reader may outlive the runtime and the app it reports to. A reader
    // still runs its last step (the exit event's delivery through the app,
    // its session's release) once the event is seen: it runs on the
    // runtime's I/O threads, which the shutdown joins before the app goes.
    void TearDown() override {
        close_agent_terminals_for_host(current_host_generation("127.0.0.1", sshd.port).key);
        for (const std::string& id : opened) EXPECT_TRUE(events.exit_of(id)) << id;
        runtime.shutdown();
    }

    // Runs one command and waits for its single answer.
    AgentResult run(const std::string& id, const std::string& command, std::chrono::milliseconds timeout = 20s,
                    const std::string& marker = "0123456789abcdef0123456789abcdef") {
        auto done = std::make_shared<std::promise<AgentResult>>();
        send_agent_command(id, command, marker, timeout, [done](AgentResult r) { done->set_value(std::move(r)); });
        auto f = done->get_future();
        if (f.wait_for(60s) != std::future_status::ready) return std::string("<no answer>");
        return f.get();
    }

    Sshd sshd;
    Runtime runtime;
    Recorder events;
    lib::App app{runtime, events, lib::AppPaths{}};
    std::vector<std::string> opened;
};

TEST_F(AgentTerminal, RunsCommandsOneAtATimeAndKeepsTheRing) {
    std::string id = open("agent-conn");
    EXPECT_EQ(find_agent_terminal("agent-conn", {}), id);

    AgentResult first = run(id, "echo out; echo err >&2; (exit 7)");
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(first)) << std::get<std::string>(first);
    EXPECT_EQ(std::get<ExecOutput>(first).exit_code, 7);
    EXPECT_EQ(std::get<ExecOutput>(first).stdout_text, "out\nerr\n");  // one PTY: both streams
    EXPECT_EQ(std::get<ExecOutput>(first).stderr_text, "");

    // A second command while one runs is refused at once; the first goes on.
    auto slow = std::make_shared<std::promise<AgentResult>>();
    send_agent_command(id, "sleep 1; echo done", "aaaa", 20s, [slow](AgentResult r) { slow->set_value(std::move(r)); });
    AgentResult second = run(id, "echo no", 20s, "bbbb");
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
    EXPECT_EQ(std::get<std::string>(second), "a command is already running");
    AgentResult slow_result = slow->get_future().get();
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(slow_result));
    EXPECT_EQ(std::get<ExecOutput>(slow_result).stdout_text, "done\n");

    // 100,000 bytes of output: the ring keeps only the last 65,536.
    AgentResult big = run(id, "head -c 100000 /dev/zero | tr '\\0' a; printf END");
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(big));
    std::string ring = agent_terminal_output(id);
    EXPECT_EQ(ring.size(), kAgentOutputLimit);
    EXPECT_NE(ring.find("aaaaEND"), std::string::npos);
}

TEST_F(AgentTerminal, AnInterruptedCommandEndsAtTheNextPrompt) {
    std::string id = open("agent-interrupt");
    // Ctrl-C at the deadline abandons the command line; the shell's next
    // prompt carries its mark, which ends the capture with status 130
    // without waiting for the grace period. (The deadline leaves a loaded
    // machine time to start the command before the interrupt.)
    AgentResult interrupted = run(id, "printf before; sleep 60", 5s);
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(interrupted)) << std::get<std::string>(interrupted);
    EXPECT_EQ(std::get<ExecOutput>(interrupted).exit_code, 130);
    EXPECT_EQ(std::get<ExecOutput>(interrupted).stdout_text.rfind("before", 0), 0u);
    // The terminal takes the next command as usual.
    AgentResult next = run(id, "echo again");
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(next));
    EXPECT_EQ(std::get<ExecOutput>(next).stdout_text, "again\n");
    EXPECT_EQ(std::get<ExecOutput>(next).exit_code, 0);
}

TEST_F(AgentTerminal, DeadlineInterruptsAndTheEndAnswersARunningCommand) {
    std::string id = open("agent-deadline");
    auto started = std::chrono::steady_clock::now();
    // `trap` ignores the Ctrl-C, so only the two-second grace ends the wait.
    AgentResult overrun = run(id, "trap '' INT; printf before; sleep 30", 500ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(overrun)) << std::get<std::string>(overrun);
    EXPECT_EQ(std::get<ExecOutput>(overrun).exit_code, -1);
    EXPECT_EQ(std::get<ExecOutput>(overrun).stdout_text.rfind("before", 0), 0u);  // the tty may echo ^C after it
    EXPECT_GE(took, 2500ms);

    // Removing the host's key ends the agent terminal; the command running
    // on it is answered "session_closed" and the exit event follows.
    auto pending = std::make_shared<std::promise<AgentResult>>();
    std::string key = current_host_generation("127.0.0.1", sshd.port).key;
    std::string id2 = open("agent-deadline-2");
    send_agent_command(id2, "sleep 30", "cccc", 60s, [pending](AgentResult r) { pending->set_value(std::move(r)); });
    bump_host_generation(key);
    EXPECT_EQ(close_agent_terminals_for_host(key), 2u);  // both of this host's agent terminals
    AgentResult closed = pending->get_future().get();
    ASSERT_TRUE(std::holds_alternative<std::string>(closed));
    EXPECT_EQ(std::get<std::string>(closed), "session_closed");
    auto exit = events.exit_of(id2);
    ASSERT_TRUE(exit);
    EXPECT_TRUE((*exit)["error"].is_null());
    EXPECT_FALSE(find_agent_terminal("agent-deadline-2", {}));
    EXPECT_THROW(send_agent_command(id2, "true", "dddd", 1s, [](AgentResult) {}), Error);
    EXPECT_TRUE(events.exit_of(id));
}

TEST_F(AgentTerminal, IdleTerminalEndsByTheInjectedClock) {
    std::atomic<std::int64_t> shift{0};
    set_ssh_term_clock([&] { return std::chrono::steady_clock::now() + std::chrono::seconds(shift.load()); }, 1h);
    std::string id = open("agent-idle");
    AgentResult ok = run(id, "true");
    ASSERT_TRUE(std::holds_alternative<ExecOutput>(ok));
    shift = 3601;
    // A message wakes the reader, which looks at the clock before taking it
    // (output may have woken it first: then the terminal is already closed).
    try {
        send_agent_command(id, "true", "eeee", 1s, [](AgentResult) {});
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "terminal closed");
    }
    auto exit = events.exit_of(id);
    set_ssh_term_clock([] { return std::chrono::steady_clock::now(); }, 1h);
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["error"], "closed after 1 hour of inactivity");
}

}  // namespace
}  // namespace zolvet::ssh
