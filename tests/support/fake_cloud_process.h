// Starts tests/support/fake_cloud.py as a child process on a free port of
// 127.0.0.1 and talks to its control API. The child ends when this object
// closes its standard input (and is killed if it lingers).
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef ZOLVET_TEST_SOURCE_DIR
#error "ZOLVET_TEST_SOURCE_DIR must name the source tree"
#endif

namespace zolvet::test {

// The constructor forks the child and waits for one line on its standard output that names the
// port. From then on the two sides talk over HTTP, and the pipe to the child's standard input
// stays open only to keep it running.
class FakeCloudProcess {
public:
    // `tokens`: "token=user" pairs the service accepts.
    explicit FakeCloudProcess(const std::vector<std::string>& tokens = {"tok=u1"}) {
        // `in` feeds the child's standard input and `out` carries its standard output; in each
        // pair, index 0 is the read end and 1 the write end.
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = std::string(ZOLVET_TEST_SOURCE_DIR) + "/tests/support/fake_cloud.py";
            std::vector<std::string> args = {"/usr/bin/python3", script, "0"};
            args.insert(args.end(), tokens.begin(), tokens.end());
            // The pointers refer to the strings inside `args`, so `args` must not change once this
            // list is built. execv needs the null entry at the end.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // The stream takes over the descriptor, so fclose also closes the pipe's read end.
        FILE* child_out = ::fdopen(out[0], "r");
        char line[128] = {0};
        // Blocks until the child has bound its port (or died).
        if (!child_out || !std::fgets(line, sizeof line, child_out) || std::sscanf(line, "LISTENING %d", &port_) != 1) {
            // A destructor does not run for an object whose constructor throws, so the child has
            // to be stopped and reaped here.
            if (child_out) std::fclose(child_out);
            stop();
            throw std::runtime_error("fake cloud did not start");
        }
        // Nothing reads the child's standard output after the port line.
        std::fclose(child_out);
    }
    // The object owns a process and a descriptor; a copy would stop the same child twice.
    FakeCloudProcess(const FakeCloudProcess&) = delete;
    FakeCloudProcess& operator=(const FakeCloudProcess&) = delete;
    ~FakeCloudProcess() { stop(); }

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A control call: `method` on /__fake/<path> with a JSON body; answers the reply body.
    std::string control(const std::string& method, const std::string& path, const std::string& json = "") const {
        CURL* easy = curl_easy_init();
        std::string reply;
        std::string url = base_url() + "/__fake/" + path;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // libcurl keeps only the pointer, so `json` must live until the transfer ends. Setting a
        // body selects POST, but the custom request above still decides the method sent.
        if (!json.empty()) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, json.c_str());
        // The plus sign turns the lambda into a plain function pointer, which the variadic setopt
        // call requires. Returning less than s * n would make libcurl abort the transfer.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        CURLcode rc = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        // Only transport failures throw. An HTTP error status such as 404 still returns its body,
        // since libcurl is not told to fail on it.
        if (rc != CURLE_OK) throw std::runtime_error("control call failed");
        return reply;
    }

private:
    void stop() {
        // A finished stop leaves pid_ at -1, so a further call does nothing.
        if (pid_ <= 0) return;
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid gives 0 while the child runs. It is polled every 20 ms for about five seconds;
        // after that the child is killed and waited for, so no zombie remains.
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace zolvet::test
