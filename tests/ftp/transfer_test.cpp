// RETR, STOR, SIZE and ABOR of the FTP client against the tests' scripted
// pyftpdlib server on 127.0.0.1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/atomic_file.h"
#include "ftp/client/control.h"
#include "support/test_support.h"

namespace zolvet::ftp {
namespace {

namespace asio = boost::asio;

// Owns one peer process for the length of a test. The constructor blocks until the peer has
// reported its port, so a test can connect as soon as the object exists.
class ScriptedServer {
public:
    explicit ScriptedServer(const std::filesystem::path& root) {
        // The shell starts the peer in the background and echoes `$!`, so the first number on the
        // pipe is the peer's process id and the second its port. The final `wait` keeps the shell
        // running as long as the peer.
        std::string command = std::string("/usr/bin/python3 ") + ZOLVET_SOURCE_DIR +
                              "/tests/e2e/ftp_peer.py --root " + root.string() + " & echo $!; wait";
        pipe_ = ::popen(command.c_str(), "r");
        if (!pipe_ || std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) throw std::runtime_error("ftp peer did not start");
    }
    ~ScriptedServer() {
        // The kill has to come before `pclose`, which waits for the shell, which in turn waits for
        // the peer. In the other order the destructor would hang.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        if (pipe_) ::pclose(pipe_);
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

private:
    FILE* pipe_ = nullptr;
    int pid_ = 0;
    int port_ = 0;
};

// Runs a coroutine test body to its end on a fresh `io_context`. The exception is kept by the
// completion handler and rethrown after `io.run()`. `body` is a by-value parameter because a
// coroutine lambda reads its captures through the closure, which must outlive it.
template <class F>
void run(F body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(FtpTransfers, RetrieveStoreSizeAndAbort) {
    test::TempDir root;
    std::string content(300000, 'x');
    // The repeating alphabet exposes chunks delivered in the wrong order: 8192 is 2 modulo 26, so
    // neighbouring chunks start on different letters.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    write_file_atomically(root.path() / "a.bin", content);
    ScriptedServer server(root.path());

    run([&](asio::any_io_executor io) -> asio::awaitable<void> {
        std::string host = "127.0.0.1";
        auto control = co_await FtpControl::open(io, host, server.port());
        std::string user = "tester";
        std::string password = "secret";
        co_await control->login(user, password);
        std::string path = "/a.bin";
        EXPECT_EQ(co_await control->size(path), content.size());

        auto download = co_await control->retrieve(path);
        std::string got;
        char chunk[8192];
        // A count of zero is the end of the data; `finish()` is called only after that.
        for (std::size_t n; (n = co_await download->read_some(chunk, sizeof chunk)) != 0;) got.append(chunk, n);
        co_await download->finish();
        EXPECT_EQ(got, content);

        std::string target = "/up.bin";
        auto upload = co_await control->store(target);
        std::string_view part(content.data(), 50000);
        co_await upload->write_all(part);
        co_await upload->write_all(part);
        co_await upload->finish();

        // A download given up midway leaves the control connection usable.
        auto cut = co_await control->retrieve(path);
        // Takes at most 8192 of the 300000 bytes, so the transfer is still under way when it is
        // aborted.
        co_await cut->read_some(chunk, sizeof chunk);
        co_await cut->abort();
        co_await control->noop(std::chrono::seconds(10));

        std::string missing = "/missing";
        try {
            co_await control->retrieve(missing);
            ADD_FAILURE() << "RETR of a missing file succeeded";
        } catch (const FtpError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Invalid response: [550] ")) << e.what();
        }
        co_await control->quit();
    });
    // The file is read after `run` returns, when `finish()` has completed. It must hold 100000
    // bytes, the same 50000-byte prefix twice.
    EXPECT_EQ(read_file(root.path() / "up.bin"), content.substr(0, 50000) + content.substr(0, 50000));
}

}  // namespace
}  // namespace zolvet::ftp
