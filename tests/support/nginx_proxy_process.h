// Debian's nginx as a reverse proxy on a free port of 127.0.0.1 in front of
// an upstream port, with its own prefix folder and configuration, in the
// foreground (daemon off). Ends with this object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace zolvet::test {

// Puts a real nginx between a test and its upstream, mainly so that a request body limit applies
// on the way. The constructor takes a port the kernel picked for a bind to port 0, writes the
// configuration around it, forks nginx and returns once the port accepts connections. From then on
// base_url() can be used, and the destructor ends and reaps the process before its folder is
// removed.
inline int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Connects and closes again without sending anything. While nobody listens on the port, the
// loopback connect is refused, which gives false.
inline bool port_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class NginxProxyProcess {
public:
    NginxProxyProcess(int upstream_port, const std::string& client_max_body_size) : port_(free_loopback_port()) {
        std::string prefix = dir_.path().string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the fork. With master_process off, the forked pid is the very process
        // that serves requests. All temp paths lie in the prefix folder, so no system folder has
        // to be writable. The size goes in as text: "1m" becomes "client_max_body_size 1m;", and
        // nginx answers a larger body with 413.
        std::ofstream(dir_.path() / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "error_log " << prefix << "/error.log warn;\npid " << prefix << "/nginx.pid;\n"
            << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << prefix << "/body;\n  proxy_temp_path " << prefix << "/proxy;\n"
            << "  fastcgi_temp_path " << prefix << "/fastcgi;\n  uwsgi_temp_path " << prefix << "/uwsgi;\n"
            << "  scgi_temp_path " << prefix << "/scgi;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
            << "    client_max_body_size " << client_max_body_size << ";\n"
            << "    location / {\n      proxy_pass http://127.0.0.1:" << upstream_port << ";\n"
            << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n    }\n  }\n}\n";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            std::string conf = prefix + "/nginx.conf";
            // Also passed with -e, so that messages from before the configuration is read land in
            // the same file.
            std::string log = prefix + "/error.log";
            ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // An accepted connection is the sign of readiness. A failed exec ends the child with 127,
        // which the waitpid below notices without waiting for the deadline.
        while (!port_accepts(port_)) {
            if (::waitpid(pid_, nullptr, WNOHANG) != 0 || std::chrono::steady_clock::now() > deadline) {
                pid_ = -1;
                throw std::runtime_error("nginx did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    NginxProxyProcess(const NginxProxyProcess&) = delete;
    NginxProxyProcess& operator=(const NginxProxyProcess&) = delete;
    // Waits until nginx has exited, so it no longer uses dir_ when that member is destroyed after
    // this body.
    ~NginxProxyProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    TempDir dir_{"zolvet-nginx"};
    int port_;
    pid_t pid_ = -1;
};

}  // namespace zolvet::test
