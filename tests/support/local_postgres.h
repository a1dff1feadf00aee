// A private PostgreSQL 15 cluster for tests: initdb into a temporary folder,
// the server on 127.0.0.1 and a free port with its socket in that folder,
// trust authentication for the user "zolvet". When the test runs as root, the
// cluster's programs run as the "postgres" account, which owns the folder.
// The server is stopped by its pid when the object goes.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zolvet::test {

// Runs a throwaway database server for as long as the object lives; once the constructor returns,
// tests can connect through conninfo(). The constructor's order matters: owner_ and the folder's
// ownership come first, because spawn() starts programs under that account, then initdb runs to
// its end, then the server starts in the background and is polled until it answers. initdb and the
// server share one log, whose end goes into the error messages. server_ tells stop() whether there
// is a child to end, and it is -1 before the start and after the end.
class LocalPostgres {
public:
    LocalPostgres() : folder_("zolvet-pg") {
        owner_ = cluster_owner();
        // mkdtemp opens the folder to its creator alone, so the postgres account could not enter
        // it without the chown. Outside root the owner is the current user and the call is
        // skipped.
        if (owner_.uid != ::geteuid() && ::chown(folder_.path().c_str(), owner_.uid, owner_.gid) != 0) {
            throw std::runtime_error("chown of the cluster folder failed");
        }
        const std::string data = (folder_.path() / "data").string();
        int status = wait_for(spawn({bin("initdb"), "-D", data, "-U", "zolvet", "-A", "trust", "-E", "UTF8",
                                     "--locale=C.UTF-8", "--no-sync", "--no-instructions"}));
        if (status != 0) throw std::runtime_error("initdb failed: " + log_tail());
        port_ = free_port();
        server_ = spawn({bin("postgres"), "-D", data, "-p", std::to_string(port_), "-k", folder_.path().string(), "-c",
                         "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "full_page_writes=off"});
        wait_until_ready();
    }
    LocalPostgres(const LocalPostgres&) = delete;
    LocalPostgres& operator=(const LocalPostgres&) = delete;
    ~LocalPostgres() { stop(); }

    // Connection settings over the cluster's Unix socket.
    std::string conninfo(const std::string& dbname = "postgres") const {
        // libpq takes a host that begins with a slash as a socket folder. The port is still
        // needed, as it is part of the socket's file name.
        return "host=" + folder_.path().string() + " port=" + std::to_string(port_) + " user=zolvet dbname=" + dbname;
    }
    std::uint16_t port() const { return port_; }

    // Fast shutdown (SIGINT); SIGKILL if the server is still there after 20 s.
    void stop() {
        // kill() with -1 would signal every process this user may signal, so the call must end
        // here when there is no server. This also lets stop() run twice.
        if (server_ <= 0) return;
        ::kill(server_, SIGINT);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(server_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(server_, SIGKILL);
                ::waitpid(server_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        server_ = -1;
    }

private:
    struct Owner {
        uid_t uid;
        gid_t gid;
    };

    static Owner cluster_owner() {
        if (::geteuid() != 0) return {::geteuid(), ::getegid()};
        const passwd* account = ::getpwnam("postgres");  // the server refuses to run as root
        if (!account) throw std::runtime_error("no postgres account");
        return {account->pw_uid, account->pw_gid};
    }

    static std::string bin(const char* program) { return std::string("/usr/lib/postgresql/15/bin/") + program; }

    // Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The
    // socket is closed before the return so that the server can bind that port.
    static std::uint16_t free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no free port");
        }
        ::close(fd);
        return ntohs(address.sin_port);
    }

    std::filesystem::path log_path() const { return folder_.path() / "server.log"; }

    std::string log_tail() const {
        std::ifstream in(log_path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Of a 2500-byte log this keeps the bytes from offset 500 on; a log that cannot be opened
        // gives an empty string.
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    }

    // Starts `args` as the cluster's owner, output appended to the log.
    pid_t spawn(const std::vector<std::string>& args) const {
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // Both strings are built before the fork, so the child allocates nothing between fork and
        // exec.
        const std::string log = log_path().string();
        const std::string folder = folder_.path().string();
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
                ::close(fd);
            }
            // The user id changes last, because after setuid the process may no longer change its
            // groups.
            if (::getuid() != owner_.uid &&
                (::setgroups(0, nullptr) != 0 || ::setgid(owner_.gid) != 0 || ::setuid(owner_.uid) != 0)) {
                ::_exit(126);
            }
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Gives the exit code, or -1 if a signal ended the program or the wait failed. The 126 and 127
    // from spawn() thus count as failures of initdb.
    static int wait_for(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void wait_until_ready() {
        const std::string info = conninfo();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (PQping(info.c_str()) != PQPING_OK) {
            if (::waitpid(server_, nullptr, WNOHANG) == server_) {
                // The server has just been reaped and the system may reuse its pid, so nothing may
                // signal it any more.
                server_ = -1;
                throw std::runtime_error("postgres exited: " + log_tail());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // A constructor that throws does not run the destructor, so the server is stopped
                // here, before folder_ is removed.
                stop();
                throw std::runtime_error("postgres did not start: " + log_tail());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TempDir folder_;
    Owner owner_{};
    std::uint16_t port_ = 0;
    pid_t server_ = -1;
};

}  // namespace zolvet::test
