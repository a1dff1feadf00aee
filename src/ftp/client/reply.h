// FTP control-connection replies (RFC 959 section 4.2): single and
// multi-line replies, and the passive-mode answers. The bytes are the
// server's: every reader here is bounded by its own limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::ftp {

inline constexpr std::size_t kMaxReplyLine = 8192;
inline constexpr std::size_t kMaxReplyLines = 1000;

struct FtpReply {
    int code = 0;
    std::string text;  // the lines' texts joined by "\n", without codes of the first and last line

    bool positive() const { return code >= 100 && code < 400; }
};

// Feeds control lines (without their line end) until a whole reply is read.
class ReplyReader {
public:
    enum class Step { NeedMore, Done, Invalid };
    Step feed(std::string_view line);
    FtpReply take() { return std::move(reply_); }

private:
    FtpReply reply_;
    bool in_multiline_ = false;
    std::size_t lines_ = 0;
};

// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply; the
// address is not returned: data connections go to the control connection's
// peer whatever the server names.
std::optional<std::uint16_t> parse_pasv_port(std::string_view text);
// The port of a "229 Entering Extended Passive Mode (|||port|)" reply.
std::optional<std::uint16_t> parse_epsv_port(std::string_view text);

// The PWD reply's quoted folder ("" inside quotes stands for one quote).
std::optional<std::string> parse_pwd_path(std::string_view text);

// The time of an MDTM reply text ("YYYYMMDDHHMMSS[.fff]", UTC) in whole
// seconds, any fraction dropped; none when it is not of that shape.
std::optional<std::int64_t> parse_mdtm_time(std::string_view text);

}  // namespace zolvet::ftp
