// The bridge's two blocking HTTP clients on libcurl, and one exchange: a
// POST whose answer head is awaited first and whose body is then read piece
// by piece, so an event-stream answer can move to a relay thread while open.
// An exchange is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_bridge/event_stream.h"
#include "mcp_bridge/message.h"

namespace zolvet::mcp_bridge {

using Clock = std::chrono::steady_clock;

// The most one answer may hold once decoded: a body that decodes to more
// (a few hundred KiB of gzip can hold gigabytes) is not read further.
inline constexpr std::size_t kMaxAnswerBytes = 64u * 1024 * 1024;

enum class ClientKind {
    Request,  // 60 s up to the head, 60 s again for the body; decodes gzip, Brotli, deflate
    Stream,   // 10 s to connect, then no limit; the body as it arrives
};

struct ClientConfig {
    ClientKind kind = ClientKind::Request;
    std::chrono::milliseconds head_timeout{60000};
    std::chrono::milliseconds body_timeout{60000};
    std::chrono::milliseconds connect_timeout{10000};
};

ClientConfig request_client();
ClientConfig stream_client();

// Sets libcurl up for the process; the error text when it cannot be.
std::optional<std::string> init_http_clients();

struct AnswerHead {
    long status = 0;
    std::optional<std::string> content_type;
};

class Exchange final : public BodySource {
public:
    ~Exchange() override;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Starts the POST and waits for the head of the answer. nullopt when the
    // exchange failed before an answer arrived (connection, time limit, a URL
    // or header value the client refuses); `exchange` is then empty.
    static std::optional<AnswerHead> send(const ClientConfig& client, std::string_view url, const Headers& headers,
                                          std::string_view body, std::unique_ptr<Exchange>& exchange);

    // The whole body; nullopt when reading it failed before its end (the
    // request client allows 60 s for it) or when it holds more than `limit`
    // bytes after decoding.
    std::optional<std::string> read_all(std::size_t limit = kMaxAnswerBytes);

    // Up to `size` bytes; 0 at the end, negative on a failure. The request
    // client allows 60 s per read.
    ssize_t read(char* buffer, std::size_t size) override;

private:
    struct Handles;
    explicit Exchange(const ClientConfig& client);
    // Runs the transfer until `ready()` holds, the transfer ends or the
    // deadline passes; false when the deadline passed first.
    template <class Ready>
    bool drive(Ready ready, std::optional<Clock::time_point> deadline);

    ClientConfig client_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace zolvet::mcp_bridge
