/*
 * Turns the text of a server's FTP replies into values. A reply is fed line by line to a reader
 * that keeps its state between calls until it reports Done or Invalid. The remaining functions are
 * stateless and parse a reply's text for a data port, a quoted path or a timestamp. They answer
 * nullopt for text that doesn't fit, so malformed input raises no exception here.
 */
#include "ftp/client/reply.h"

#include <array>
#include <charconv>

#include "core/clock.h"

namespace zolvet::ftp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts 100 to 599 and looks at the first three characters only; the caller judges what follows
// them.
std::optional<int> code_of(std::string_view line) {
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return std::nullopt;
    if (line[0] < '1' || line[0] > '5') return std::nullopt;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

ReplyReader::Step ReplyReader::feed(std::string_view line) {
    // Both limits bound what a server can make reply_.text grow to. The count runs over the whole
    // reply and is not reset here.
    if (line.size() > kMaxReplyLine || ++lines_ > kMaxReplyLines) return Step::Invalid;
    if (!in_multiline_) {
        std::optional<int> code = code_of(line);
        if (!code) return Step::Invalid;
        // A bare code such as "220" counts as a complete reply with empty text.
        char sep = line.size() > 3 ? line[3] : ' ';
        if (sep != ' ' && sep != '-') return Step::Invalid;
        reply_.code = *code;
        reply_.text = std::string(line.size() > 4 ? line.substr(4) : std::string_view{});
        if (sep == ' ') return Step::Done;
        in_multiline_ = true;
        return Step::NeedMore;
    }
    // Inside a multi-line reply only the same code followed by a blank ends it;
    // other lines (also ones that start with digits) are text.
    std::optional<int> code = code_of(line);
    // A non-null code means at least three characters, so line[3] exists once the size is not 3.
    // After "211-Features", the line "211-SIZE" is still text and "211 End" closes the reply.
    bool last = code && *code == reply_.code && (line.size() == 3 || line[3] == ' ');
    reply_.text.push_back('\n');
    if (last) {
        reply_.text.append(line.size() > 4 ? line.substr(4) : std::string_view{});
        return Step::Done;
    }
    reply_.text.append(line);
    return Step::NeedMore;
}

// The first four numbers are checked like the others but not returned, so the caller gets a port
// and no address.
std::optional<std::uint16_t> parse_pasv_port(std::string_view text) {
    // The six numbers follow the first digit after the code's text; some
    // servers omit the parentheses.
    std::size_t at = text.find('(');
    if (at == std::string_view::npos) {
        at = text.find_first_of("0123456789");
        if (at == std::string_view::npos) return std::nullopt;
    } else {
        ++at;
    }
    std::array<unsigned, 6> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        while (at < text.size() && text[at] == ' ') ++at;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), parts[i]);
        if (ec != std::errc() || parts[i] > 255) return std::nullopt;
        at = static_cast<std::size_t>(end - text.data());
        if (i + 1 < parts.size()) {
            if (at >= text.size() || text[at] != ',') return std::nullopt;
            ++at;
        }
    }
    // Each part is at most 255, so the sum fits 16 bits: 19,137 gives 19 * 256 + 137 = 5001.
    unsigned port = parts[4] * 256 + parts[5];
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> parse_epsv_port(std::string_view text) {
    std::size_t open = text.find('(');
    // This size check is what makes the fixed offsets up to open + 4 valid below.
    if (open == std::string_view::npos || open + 4 >= text.size()) return std::nullopt;
    char delim = text[open + 1];
    if (delim < 33 || delim > 126) return std::nullopt;
    if (text[open + 2] != delim || text[open + 3] != delim) return std::nullopt;
    std::size_t begin = open + 4;
    std::size_t end = text.find(delim, begin);
    // Requires a non-empty port closed by the delimiter and a parenthesis, as in (|||6446|).
    if (end == std::string_view::npos || end == begin || end + 1 >= text.size() || text[end + 1] != ')') {
        return std::nullopt;
    }
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, port);
    if (ec != std::errc() || ptr != text.data() + end || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// A doubled quote stands for one quote in the path: "/a""b" yields /a"b. An unclosed quote yields
// nullopt, while an empty pair yields an empty string.
std::optional<std::string> parse_pwd_path(std::string_view text) {
    std::size_t open = text.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    std::string out;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != '"') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '"') {
            out.push_back('"');
            ++i;
            continue;
        }
        return out;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parse_mdtm_time(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    // Fourteen digits are indexed without further bounds checks, and substr(14) would throw on
    // shorter text.
    if (text.size() < 14) return std::nullopt;
    std::int64_t f[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < widths[i]; ++k, ++at) {
            char c = text[at];
            if (c < '0' || c > '9') return std::nullopt;
            f[i] = f[i] * 10 + (c - '0');
        }
    }
    std::string_view rest = text.substr(14);
    if (!rest.empty()) {
        // Only a fraction of a second may follow; it is dropped.
        if (rest.front() != '.' || rest.size() < 2) return std::nullopt;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
    }
    // Second 60 admits a leap second, which the sum below carries into the next minute.
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) return std::nullopt;
    return days_from_civil(f[0], f[1], f[2]) * 86400 + f[3] * 3600 + f[4] * 60 + f[5];
}

}  // namespace zolvet::ftp
