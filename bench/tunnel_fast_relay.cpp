// A relay for benchmarks. It speaks the relay's side of the tunnel channel
// over a plain WebSocket on 127.0.0.1 exactly as tests/support/fake_relay.py
// does (JSON array frames [join_ref, ref, topic, event, payload]; the join
// answered "ok"; each "res_chunk" acknowledged at once with
// {"rid", "seq"}), but cheaply enough that a bench measures the tunnel
// client and not the relay: a part's rid and seq are read from the frame's
// head and its Base64 is only counted, never decoded.
//
// Control lines on standard input:
//   req <rid> <path>       relays a GET of <path> (rid and path without
//                          spaces or characters JSON would escape)
// Lines on standard output:
//   LISTENING <port>
//   JOINED
//   END <rid> <status> <bytes> <parts> <out of order> <seconds>
//   ERROR <rid> <reason> <seconds>
// The seconds run from sending "req_start" to receiving "res_end" (or
// "res_error"), as the Python relay times them.
//
// tunnel_fast_relay --self <MiB>: the relay alone. A client in the same
// process plays the tunnel client at its cheapest (one ready frame per part
// of 65,536 bytes, at most 8 parts unacknowledged, as the window allows)
// and the relay's bound is printed in MiB/s.

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Bytes in a part before Base64; as text such a part is 87,384 letters long.
constexpr std::size_t kPart = 65536;
constexpr int kWindow = 8;

// One lock covers text, newline and flush, so lines from connection threads and from the main
// thread never mix. The flush matters when stdout is a pipe, where lines would otherwise sit in
// the buffer while the reader waits.
void say(const std::string& line) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The running tally of one request, kept under its rid and guarded by the relay's `mu_`. `parts`
// is also the seq expected next.
struct Request {
    Clock::time_point sent_at;
    double cpu_at = 0;  // the reading thread's CPU seconds when the first frame came
    int status = 0;
    std::uint64_t bytes = 0;
    std::uint64_t parts = 0;
    std::uint64_t misordered = 0;
};

// Reads the clock of the calling thread, so a difference means something only when both readings
// come from the same thread. part() and handle() meet this, as both run on the thread that serves
// the connection.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Derives the handshake answer from the client's key: SHA-1 over the key and a fixed suffix, then
// Base64. The 20-byte digest becomes 28 letters and a terminating zero, which fit in `out`; `n`
// leaves the zero out.
std::string accept_key(std::string_view key) {
    const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A connection of the relay: blocking reads on its own thread; frames to
// the client written whole under `write_mu`.
struct Conn {
    int fd = -1;
    std::mutex write_mu;
    std::string join_ref = "null";  // JSON text
    std::string topic = "null";     // JSON text
    bool joined = false;

    // Builds the frame before taking the lock, then holds the lock until the last byte is out,
    // because request() may write from another thread while the serving thread sends acks. Returns
    // false once the socket fails.
    bool send_frame(std::string_view text, unsigned char opcode = 0x1) {
        std::string frame;
        // 10 is the longest header: two bytes and an eight-byte length.
        frame.reserve(text.size() + 10);
        frame.push_back(static_cast<char>(0x80 | opcode));
        if (text.size() < 126) {
            frame.push_back(static_cast<char>(text.size()));
        } else if (text.size() < 65536) {
            // 126 announces a two-byte length, high byte first: 300 bytes are written as 126, 1,
            // 44. From 65,536 on, 127 announces eight bytes.
            frame.push_back(126);
            frame.push_back(static_cast<char>(text.size() >> 8));
            frame.push_back(static_cast<char>(text.size() & 0xff));
        } else {
            frame.push_back(127);
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((text.size() >> shift) & 0xff));
        }
        frame.append(text);
        std::lock_guard<std::mutex> lock(write_mu);
        for (std::size_t at = 0; at < frame.size();) {
            // send may take only a part of the frame, so `at` moves on by what was taken.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // the signal would end the process.
            const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// The relay's side over plain sockets: the WebSocket handshake and frames
// by hand, so that a part's bulk is neither unmasked, checked nor copied
// (only its head and its last bytes are unmasked and read).
class Relay {
public:
    // Binds to port 0, so the system picks a free port, which getsockname then reads back. The
    // socket already listens when the constructor returns, so a client that connects before
    // start() waits in the queue.
    Relay() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }

    std::uint16_t port() const { return port_; }
    // Set both callbacks before start(): connection threads read them without a lock. They are
    // called with `mu_` released, so they may call request().
    std::function<void()> on_joined;
    std::function<void(const std::string&)> on_report = say;

    // One detached thread accepts, and one more serves each connection. All of them hold `this`,
    // so the relay must live until the process ends; both users of the class leave through _Exit.
    void start() {
        std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        }).detach();
    }

    // Sends a "req_start" to the newest connection that has joined. rid and path are pasted into
    // the JSON as they are, so they must not need escaping. With nobody joined it reports an error
    // and stores nothing.
    void request(const std::string& rid, const std::string& path) {
        std::shared_ptr<Conn> conn;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
                // A closed connection's weak pointer yields null here and is passed over.
                if (auto c = it->lock(); c && c->joined) {
                    conn = c;
                    break;
                }
            }
            if (conn) {
                // The entry has to exist before the frame goes out, since the first reply could
                // otherwise reach the serving thread before its tally does. Reusing a rid starts
                // its tally afresh.
                requests_[rid] = Request{};
                requests_[rid].sent_at = Clock::now();
            }
        }
        if (!conn) {
            on_report("ERROR " + rid + " no_connection 0");
            return;
        }
        // Sent after `mu_` is released, so a write that blocks does not hold up the tallies of
        // other connections.
        conn->send_frame("[" + conn->join_ref + ",null," + conn->topic + ",\"req_start\",{\"rid\":\"" + rid +
                         "\",\"method\":\"GET\",\"path\":\"" + path +
                         "\",\"query\":\"\",\"has_body\":false,\"headers\":[]}]");
    }

private:
    // `offset` is the position of in[0] within the payload, as the four key bytes repeat from the
    // payload's start. That allows unmasking the tail alone: in a payload of 1,000 bytes the last
    // three start at 997 and use key bytes 1, 2 and 3. A zero key leaves the bytes as they are.
    static void unmask(const char* in, char* out, std::size_t n, const unsigned char* key, std::size_t offset) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(in[i] ^ key[(offset + i) & 3]);
    }

    // Runs one connection from handshake to close on its own thread. Bytes received but not yet
    // used lie in [at, have) of `buffer`. This function's shared pointer keeps the Conn alive,
    // while `conns_` holds a weak one, so the entry expires when serving ends.
    void serve(int fd) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        std::vector<char> buffer(8u << 20);
        std::size_t have = 0;
        std::size_t at = 0;
        // The handshake: the request head, answered with 101.
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            have += static_cast<std::size_t>(n);
            const std::string_view text(buffer.data(), have);
            const auto end = text.find("\r\n\r\n");
            // The head may arrive in pieces, so the search is repeated after each read. If the
            // buffer fills up without an end, the next recv has no room, returns 0 and the
            // connection is closed.
            if (end == std::string_view::npos) continue;
            std::string head(text.substr(0, end));
            std::string lower = head;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Header names match in any case, so the search uses the lowercase copy. The value is
            // cut from `head` at the same position, because the key's letter case counts.
            const auto key_at = lower.find("\r\nsec-websocket-key:");
            if (key_at == std::string::npos) {
                ::close(fd);
                return;
            }
            // 20 is the length of the searched text, line break and colon included.
            auto value_at = key_at + 20;
            // `head` ends before the blank line, so for the last header nothing is found, and
            // substr then takes all that is left.
            auto value_end = head.find("\r\n", value_at);
            std::string_view key = std::string_view(head).substr(value_at, value_end - value_at);
            while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
            while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
                ::close(fd);
                return;
            }
            // The client may have sent frames right behind its head. They stay in the buffer and
            // are parsed before the next read.
            at = end + 4;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            conns_.push_back(conn);
        }
        std::string message;  // a fragmented message, gathered
        for (;;) {
            // Every whole frame in hand.
            for (;;) {
                // A `break` in this loop means the frame is not complete yet. `at` has not moved
                // by then, so after the next read the header is simply parsed again.
                const std::size_t left = have - at;
                if (left < 2) break;
                const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
                const bool fin = (p[0] & 0x80) != 0;
                const unsigned opcode = p[0] & 0x0f;
                const bool masked = (p[1] & 0x80) != 0;
                std::uint64_t length = p[1] & 0x7f;
                std::size_t header = 2;
                if (length == 126) {
                    if (left < 4) break;
                    length = (std::uint64_t{p[2]} << 8) | p[3];
                    header = 4;
                } else if (length == 127) {
                    if (left < 10) break;
                    length = 0;
                    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
                    header = 10;
                }
                unsigned char key[4] = {0, 0, 0, 0};
                if (masked) {
                    if (left < header + 4) break;
                    std::memcpy(key, p + header, 4);
                    header += 4;
                }
                // Grows the buffer only for a frame larger than all of it; for others the move to
                // the front below makes room. `payload` is taken after this line because a resize
                // may move the bytes.
                if (header + length > buffer.size()) buffer.resize(header + length + (1u << 20));
                if (left < header + length) break;
                const char* payload = buffer.data() + at + header;
                // Moves on before the frame is handled, so each `continue` below starts at the
                // next frame. `payload` stays valid, as the buffer is not touched until this loop
                // ends.
                at += header + length;
                if (opcode == 0x8) {
                    conn->send_frame({}, 0x8);
                    ::close(fd);
                    return;
                }
                // A ping is answered with its own body. It may arrive between the pieces of a
                // fragmented message, so it leaves `message` alone.
                if (opcode == 0x9) {
                    std::string body(length, '\0');
                    unmask(payload, body.data(), length, key, 0);
                    conn->send_frame(body, 0xA);
                    continue;
                }
                if (opcode != 0x1 && opcode != 0x0) continue;
                // The short way, for a text message held in one frame. When part() returns false
                // it has sent and counted nothing, so the message can still take the general way
                // below.
                if (opcode == 0x1 && fin && part(*conn, payload, length, key)) continue;
                const std::size_t was = message.size();
                message.resize(was + length);
                unmask(payload, message.data() + was, length, key, 0);
                if (!fin) continue;
                handle(*conn, message);
                message.clear();
            }
            if (at == have) {
                // With nothing left over, starting again at the front costs no copy. Otherwise the
                // unfinished frame is moved only when less than 1 MiB of room remains, which keeps
                // the copying rare.
                at = have = 0;
            } else if (buffer.size() - have < (1u << 20)) {
                std::memmove(buffer.data(), buffer.data() + at, have - at);
                have -= at;
                at = 0;
            }
            const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    double seconds_of(const Request& r) const {
        return std::chrono::duration<double>(Clock::now() - r.sent_at).count();
    }

    // A part: [join_ref, ref, topic, "res_chunk", {"rid":R,"seq":N,"data_b64":"..."}]; the
    // small fields sit in the head and the data runs to the tail.
    bool part(Conn& conn, const char* masked, std::size_t length, const unsigned char* key) {
        static constexpr std::string_view kMarker = R"("res_chunk",{"rid":)";
        static constexpr std::string_view kSeq = R"(,"seq":)";
        static constexpr std::string_view kData = R"(,"data_b64":")";
        // Everything up to and including the opening of "data_b64" has to fit in these 400 bytes,
        // topic and rid included.
        char head_bytes[400];
        const std::size_t head_size = std::min<std::size_t>(length, sizeof head_bytes);
        unmask(masked, head_bytes, head_size, key, 0);
        const std::string_view head(head_bytes, head_size);
        const auto marker = head.find(kMarker);
        if (marker == std::string_view::npos) return false;
        const auto rid_at = marker + kMarker.size();
        const auto seq_at = head.find(kSeq, rid_at);
        if (seq_at == std::string_view::npos) return false;
        const auto data_at = head.find(kData, seq_at);
        // The length test leaves room for the three closing characters behind the marker, so
        // `data_size` below cannot go below zero.
        if (data_at == std::string_view::npos || length < data_at + kData.size() + 3) return false;
        char tail[3];
        unmask(masked + length - 3, tail, 3, key, length - 3);
        if (std::string_view(tail, 3) != "\"}]") return false;
        const std::string_view rid_json = head.substr(rid_at, seq_at - rid_at);
        const std::string_view seq_text = head.substr(seq_at + kSeq.size(), data_at - seq_at - kSeq.size());
        std::uint64_t seq = 0;
        std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
        // The data's length gives the bytes: its last two letters say how much padding.
        const std::size_t data_size = length - 3 - data_at - kData.size();
        char last[2] = {0, 0};
        // The last two letters sit before the three closing characters, hence length - 5.
        if (data_size >= 2) unmask(masked + length - 5, last, 2, key, length - 5);
        // Four letters carry three bytes, less one for each '='. A full part has 87,384 letters:
        // 87,384 / 4 * 3 = 65,538, and two '=' bring it to 65,536.
        std::size_t bytes = data_size / 4 * 3;
        if (last[1] == '=') --bytes;
        if (last[0] == '=') --bytes;
        // Acknowledges before taking `mu_`, so the client's window reopens without waiting for the
        // lock. rid and seq go back exactly as they came, quotes included.
        conn.send_frame("[" + conn.join_ref + ",null," + conn.topic + ",\"ack\",{\"rid\":" + std::string(rid_json) +
                        ",\"seq\":" + std::string(seq_text) + "}]");
        std::string rid(rid_json);
        // Drops the quotes, so the key equals the one request() stored. A numeric rid stays as its
        // digits, which is also how handle() spells it.
        if (rid.size() >= 2 && rid.front() == '"') rid = rid.substr(1, rid.size() - 2);
        std::lock_guard<std::mutex> lock(mu_);
        Request& r = requests_[rid];
        if (r.parts == 0) r.cpu_at = thread_cpu_seconds();
        // Compares with the number of parts so far: seqs 0, 2, 1 count two as out of order. After
        // a gap, as in 0, 1, 3, 4, each later part counts as well.
        if (seq != r.parts) ++r.misordered;
        ++r.parts;
        r.bytes += bytes;
        return true;
    }

    // Takes the messages part() declined: the join and the start, end or error of a response.
    // Parsing is told not to throw; broken JSON gives a value that is no array and is dropped by
    // the next check.
    void handle(Conn& conn, std::string_view text) {
        const auto frame = nlohmann::json::parse(text, nullptr, false);
        if (!frame.is_array() || frame.size() != 5 || !frame[3].is_string()) return;
        const std::string event = frame[3].get<std::string>();
        const auto& payload = frame[4];
        if (event == "phx_join") {
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Kept as JSON text, quotes included, so that later frames can paste them in
                // without encoding them again.
                conn.join_ref = frame[0].dump();
                conn.topic = frame[2].dump();
            }
            conn.send_frame("[" + conn.join_ref + "," + frame[1].dump() + "," + conn.topic +
                            R"(,"phx_reply",{"status":"ok","response":{}}])");
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Set only after the join's reply has been written. request() picks joined
                // connections only, so no "req_start" can overtake that reply.
                conn.joined = true;
            }
            // Called without the lock: in the --self run it calls request(), which takes `mu_`
            // itself and would otherwise block on it forever.
            if (on_joined) on_joined();
            return;
        }
        if (!payload.is_object() || !payload.contains("rid")) return;
        const std::string rid = payload["rid"].is_string() ? payload["rid"].get<std::string>() : payload["rid"].dump();
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = requests_.find(rid);
            // Frames for a rid that is unknown or already finished are dropped.
            if (it == requests_.end()) return;
            Request& r = it->second;
            char text_line[320];
            if (event == "res_start") {
                r.status = payload.value("status", 0);
                return;
            }
            if (event == "res_end") {
                // The line ends with a seventh value: the CPU seconds this thread has used since
                // the first part was counted, or 0 when no part came. self_bound() reads all
                // seven.
                std::snprintf(text_line, sizeof text_line, "END %s %d %llu %llu %llu %.6f %.6f", rid.c_str(), r.status,
                              static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(r.parts),
                              static_cast<unsigned long long>(r.misordered), seconds_of(r),
                              r.parts ? thread_cpu_seconds() - r.cpu_at : 0.0);
            } else if (event == "res_error") {
                const std::string reason = payload.value("reason", std::string("?"));
                std::snprintf(text_line, sizeof text_line, "ERROR %s %s %.6f", rid.c_str(), reason.c_str(), seconds_of(r));
            } else {
                return;
            }
            // The entry goes before the report is made, so a callback may start the next request
            // at once.
            requests_.erase(it);
            line = text_line;
        }
        on_report(line);
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mu_;  // guards conns_, requests_ and each Conn's join fields
    // In the order of their handshakes, which is why request() searches from the back.
    std::vector<std::weak_ptr<Conn>> conns_;
    std::unordered_map<std::string, Request> requests_;
};

// The tunnel client at its cheapest, for --self: joins, then answers each
// "req_start" with a head, `total` bytes in ready parts under the window,
// and an end. Its frames carry the mask key 0 (masked as a client must,
// each byte unchanged), written from where they lie.
class CheapClient {
public:
    // `total` should be a multiple of kPart, as parts are always sent full; whole MiB are, at 16
    // parts each.
    CheapClient(std::uint16_t port, std::uint64_t total) : port_(port), total_(total) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The text of a 65,536-byte part; random letters stand in for its
        // encoding (the relay only counts them).
        std::mt19937 random(7);
        // Base64 length rounded up to whole groups: (65,536 + 2) / 3 = 21,846 groups of four
        // letters, 87,384 in all.
        data_.resize((kPart + 2) / 3 * 4);
        for (char& c : data_) c = kAlphabet[random() & 63];
        // 65,536 leaves one byte over after groups of three, so its encoding ends in two '='. With
        // them the relay counts exactly kPart bytes per part.
        data_[data_.size() - 1] = '=';
        data_[data_.size() - 2] = '=';
    }

    void start() {
        std::thread([this] { run(); }).detach();
    }

private:
    // Builds a client's frame header: final text frame, mask bit set, length, then the key. For a
    // full part that is 2 + 8 + 4 = 14 bytes.
    static std::string header(std::size_t length) {
        std::string h;
        h.push_back(static_cast<char>(0x81));
        if (length < 126) {
            h.push_back(static_cast<char>(0x80 | length));
        } else if (length < 65536) {
            h.push_back(static_cast<char>(0x80 | 126));
            h.push_back(static_cast<char>(length >> 8));
            h.push_back(static_cast<char>(length & 0xff));
        } else {
            h.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
        }
        h.append(4, '\0');  // the mask key
        return h;
    }

    // Writes the pieces in one call without joining them, so a part's text is never copied into a
    // frame. It takes at most 8 pieces, the size of `io`, and ends the process if the write fails.
    void send_all(const std::vector<std::string_view>& pieces) {
        iovec io[8];
        std::size_t total = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            io[i].iov_base = const_cast<char*>(pieces[i].data());
            io[i].iov_len = pieces[i].size();
            total += pieces[i].size();
        }
        std::size_t first = 0;
        while (total > 0) {
            const ssize_t n = ::writev(fd_, io + first, static_cast<int>(pieces.size() - first));
            if (n <= 0) std::exit(1);
            total -= static_cast<std::size_t>(n);
            // After a short write, whole pieces are skipped and the one cut through is trimmed.
            // With pieces of 14, 60 and 87,384 bytes and 100 written, the first two are done and
            // the third goes on from its byte 26.
            std::size_t left = static_cast<std::size_t>(n);
            while (first < pieces.size() && left >= io[first].iov_len) left -= io[first++].iov_len;
            if (first < pieces.size()) {
                io[first].iov_base = static_cast<char*>(io[first].iov_base) + left;
                io[first].iov_len -= left;
            }
        }
    }

    void send_text(std::string_view text) {
        const std::string h = header(text.size());
        send_all({h, text});
    }

    // Does everything on one thread: connect, handshake, join, then read frames and answer them.
    // The sending state therefore needs no lock.
    void run() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::string request = "GET /socket/websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        send_all({request});
        std::vector<char> buffer(1u << 20);
        std::size_t have = 0;
        std::size_t at = 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0) std::exit(1);
            have += static_cast<std::size_t>(n);
            const auto end = std::string_view(buffer.data(), have).find("\r\n\r\n");
            if (end != std::string_view::npos) {
                at = end + 4;
                break;
            }
        }
        // Joins as soon as the response head has ended. The relay answers requests with an error
        // until it has seen a join.
        send_text(R"(["1","2","tunnel:self","phx_join",{}])");
        for (;;) {
            for (;;) {
                const std::size_t left = have - at;
                if (left < 2) break;
                const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
                // The relay's frames carry no mask, so the payload follows the length directly.
                std::uint64_t length = p[1] & 0x7f;
                std::size_t head = 2;
                if (length == 126) {
                    if (left < 4) break;
                    length = (std::uint64_t{p[2]} << 8) | p[3];
                    head = 4;
                } else if (length == 127) {
                    if (left < 10) break;
                    length = 0;
                    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
                    head = 10;
                }
                if (left < head + length) break;
                // The view points into the buffer, so it must be used up before the move below.
                frame(std::string_view(buffer.data() + at + head, length));
                at += head + length;
            }
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
            at = 0;
            const ssize_t n = ::recv(fd_, buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0) return;
            have += static_cast<std::size_t>(n);
        }
    }

    // Looks for the event name in the raw text, which is cheap enough to do for each ack; only
    // "req_start" is parsed, for its rid. The join's reply matches neither name and is ignored.
    void frame(std::string_view text) {
        if (text.find(R"("req_start")") != std::string_view::npos) {
            const auto frame = nlohmann::json::parse(text, nullptr, false);
            rid_ = frame[4]["rid"].get<std::string>();
            seq_ = 0;
            // A full window is right here: the relay acknowledges each part before it reads the
            // "res_end" behind it, so no ack of the previous round can follow the new "req_start".
            credits_ = kWindow;
            sent_ = 0;
            send_text(R"(["1","3","tunnel:self","res_start",{"rid":")" + rid_ + R"(","status":200,"headers":[]}])");
            pump();
        } else if (text.find(R"("ack")") != std::string_view::npos) {
            ++credits_;
            pump();
        }
    }

    // Sends parts until the credits or the bytes run out, then returns to the reading loop; from
    // there each ack releases one more part. The end frame goes out from inside the loop, right
    // after the last part, so `total_` must be above zero.
    void pump() {
        while (credits_ > 0 && sent_ < total_) {
            --credits_;
            const std::string prefix = R"(["1","4","tunnel:self","res_chunk",{"rid":")" + rid_ + R"(","seq":)" +
                                       std::to_string(seq_++) + R"(,"data_b64":")";
            static constexpr std::string_view kSuffix = "\"}]";
            const std::string h = header(prefix.size() + data_.size() + kSuffix.size());
            send_all({h, prefix, data_, kSuffix});
            sent_ += kPart;
            if (sent_ >= total_) send_text(R"(["1","5","tunnel:self","res_end",{"rid":")" + rid_ + R"("}])");
        }
    }

    std::uint16_t port_;
    std::uint64_t total_;
    int fd_ = -1;
    std::string data_;
    std::string rid_;
    std::uint64_t seq_ = 0;
    std::uint64_t sent_ = 0;
    int credits_ = 0;
};

// Measures rounds one after another: the join starts the first request, and each report starts the
// next. The callbacks refer to this function's locals, which stay valid because it leaves through
// _Exit and never returns.
int self_bound(std::uint64_t mib, int rounds) {
    Relay relay;
    int round = 0;
    std::vector<double> rates;
    std::vector<double> cpu_rates;
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    // Runs on the relay's connection thread, which alone touches the rates until `done` is set.
    // Taking `done_mu` on both sides then hands them over to the waiting thread.
    relay.on_report = [&](const std::string& line) {
        // END <rid> <status> <bytes> <parts> <misordered> <seconds> <relay CPU seconds>
        char rid[64];
        int status;
        unsigned long long bytes, parts, misordered;
        double seconds, cpu;
        // An ERROR line does not fit the pattern, so it ends the run just as parts out of order
        // do.
        if (std::sscanf(line.c_str(), "END %63s %d %llu %llu %llu %lf %lf", rid, &status, &bytes, &parts, &misordered,
                        &seconds, &cpu) != 7 ||
            misordered != 0) {
            std::fprintf(stderr, "unexpected: %s\n", line.c_str());
            std::exit(1);
        }
        const double mibs = static_cast<double>(bytes) / (1 << 20);
        rates.push_back(mibs / seconds);
        // The rate if the thread never had to wait: 64 MiB at 0.1 s of CPU give 640 MiB/s, however
        // long the round took.
        cpu_rates.push_back(mibs / cpu);
        std::printf("round %d: %.1f MiB/s through the window; the relay's thread %.3f s CPU (%.0f MiB/s of its time)\n",
                    round, rates.back(), cpu, cpu_rates.back());
        if (++round < rounds) {
            relay.request("self" + std::to_string(round), "/big");
        } else {
            std::lock_guard<std::mutex> lock(done_mu);
            done = true;
            done_cv.notify_all();
        }
    };
    // Both callbacks are in place before start(), and the client is started last.
    relay.on_joined = [&] { relay.request("self0", "/big"); };
    relay.start();
    CheapClient client(relay.port(), mib << 20);
    client.start();
    {
        std::unique_lock<std::mutex> lock(done_mu);
        // The condition is checked before sleeping, so a run that finished earlier is not missed.
        done_cv.wait(lock, [&] { return done; });
    }
    // Sorting also puts the slowest and fastest rounds at front() and back(), which are printed as
    // the range.
    std::sort(rates.begin(), rates.end());
    std::sort(cpu_rates.begin(), cpu_rates.end());
    std::printf("relay alone, with the cheapest sender under the window of %d parts of %zu bytes: median %.1f MiB/s "
                "(%.1f .. %.1f) over %d rounds of %llu MiB; the relay's own CPU bound: median %.0f MiB/s\n",
                kWindow, kPart, rates[rates.size() / 2], rates.front(), rates.back(), rounds,
                static_cast<unsigned long long>(mib), cpu_rates[cpu_rates.size() / 2]);
    // _Exit does not flush stdio, so without this the results could be lost when stdout is a pipe.
    std::fflush(stdout);
    std::_Exit(0);  // the relay's threads are still blocked in their reads
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--self") {
        // An optional third argument sets the number of rounds; the default of 5 gives a true
        // middle value.
        return self_bound(std::stoull(argv[2]), argc >= 4 ? std::stoi(argv[3]) : 5);
    }
    Relay relay;
    relay.on_joined = [] { say("JOINED"); };
    relay.start();
    say("LISTENING " + std::to_string(relay.port()));
    std::string line;
    // Runs until standard input closes. Requests still under way at that point end with the
    // process, unreported.
    while (std::getline(std::cin, line)) {
        std::string op, rid, path;
        std::istringstream words(line);
        // Words missing from a line are left empty, and a line whose first word is not "req" is
        // ignored.
        words >> op >> rid >> path;
        if (op == "req") relay.request(rid, path);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
