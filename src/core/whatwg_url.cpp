/*
 * Parses URLs by the WHATWG rules and writes them back in normal form. parse_url cleans the input
 * and walks it as a state machine over bytes, filling a Url and borrowing from the base where the
 * input leaves parts out; hosts go through parse_host, which turns them into an IPv6 address, an
 * IPv4 address, a mapped domain name or an opaque text. Components are percent-encoded as they are
 * stored, so the Url methods further down just join them. A failure in parsing gives nullopt, not
 * a partial Url.
 */
#include "core/whatwg_url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>

#include "core/percent_decode.h"
#include "core/utf8.h"
#include "core/utf8_check.h"

namespace zolvet::whatwg {
namespace {

// Lies outside 0 to 255, so no input byte can equal it; characters are held as int for that
// reason.
constexpr int kEof = -1;

// Percent-encode sets as byte tables (every byte >= 0x80 is in all of them:
// a non-ASCII code point is encoded as its UTF-8 bytes).
enum Set : std::uint8_t {
    // Each flag is one bit of a table entry, so a byte's membership in all the sets fits one
    // uint8_t; a ninth set would need a wider type.
    kC0Control = 1 << 0,
    kFragment = 1 << 1,
    kQuery = 1 << 2,
    kSpecialQuery = 1 << 3,
    kPath = 1 << 4,
    kUserinfo = 1 << 5,
    kForm = 1 << 6,
};

// Fills the table at compile time for kSets. The sets grow from one another: query, path,
// userinfo, component and form each contain the one before, so a character added to an early one
// also reaches the later ones. fragment and special_query branch off, and component serves as a
// step between two sets and has no flag.
constexpr std::array<std::uint8_t, 256> make_sets() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool c0 = c < 0x20 || c > 0x7E;
        bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        bool special_query = query || c == '\'';
        bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
        bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
                        c == '|';
        bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
        bool form = component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
        std::uint8_t bits = 0;
        if (c0) bits |= kC0Control;
        if (fragment) bits |= kFragment;
        if (query) bits |= kQuery;
        if (special_query) bits |= kSpecialQuery;
        if (path) bits |= kPath;
        if (userinfo) bits |= kUserinfo;
        if (form) bits |= kForm;
        t[static_cast<std::size_t>(c)] = bits;
    }
    return t;
}

constexpr std::array<std::uint8_t, 256> kSets = make_sets();
constexpr char kHex[] = "0123456789ABCDEF";

inline bool in_set(unsigned char c, Set set) { return (kSets[c] & set) != 0; }

// Escapes with upper-case hex: a blank in the path set becomes %20. Of the flagged sets the form
// set alone holds "%" itself, so escapes already in a URL pass through the others unchanged.
inline void append_encoded(std::string& out, unsigned char c, Set set) {
    if (in_set(c, set)) {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

inline void append_encoded(std::string& out, std::string_view s, Set set) {
    for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

// These take int so that kEof can be passed and fails each test. A char has to be widened through
// unsigned char first, or the byte 0xFF could turn into kEof.
inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
inline char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The escaped dots count because path segments are compared in their encoded form, where %2e is
// kept as written.
bool single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    // The drive must stand alone as a segment: "C|/x" qualifies, "C|x" does not.
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// parse_host tests this after decoding, so a "%" that is still there, as from "%2541", refuses the
// name.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- IPv4 -------------------------------------------------------------

// One part of an IPv4 address; nullopt on failure. Values above 2^32 are
// reported as 2^32 + 1 (too large in any position).
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    // The prefix picks the base: "0x1F" is hexadecimal, "017" is octal with the value 15, and "0"
    // alone stays decimal since it has just one character.
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    // Nothing but the prefix was there: "0x" counts as zero.
    if (in.empty()) return 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;
    for (char ch : in) {
        int c = static_cast<unsigned char>(ch);
        int digit;
        if (radix == 16) {
            if (!is_hex(c)) return std::nullopt;
            digit = hex_value(c);
        } else if (radix == 10) {
            if (!is_digit(c)) return std::nullopt;
            digit = c - '0';
        } else {
            if (c < '0' || c > '7') return std::nullopt;
            digit = c - '0';
        }
        // Multiplication stops once the cap is reached, so a part of any length can't overflow 64
        // bits. The loop still goes on, since a bad digit later must fail the part.
        if (value < kTooLarge) value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > kTooLarge) value = kTooLarge;
    }
    return value;
}

// Gives at least one part, an empty one for an empty input, so callers may use back() unchecked.
// The parts are views into the argument's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored; then the last
// part counts if it is all digits or reads as a number. All digits are tested by themselves
// because "09" fails as octal, yet "a.09" must be refused as a bad address and not taken as a
// domain.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::uint64_t numbers[4];
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto n = ipv4_number(parts[i]);
        if (!n) return std::nullopt;
        numbers[i] = *n;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    std::uint64_t last = numbers[parts.size() - 1];
    // With four parts the limit is 2^8, with one it is 2^32, so the sum below fits 32 bits.
    if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// --- IPv6 -------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
    // Reads the text between the brackets into eight 16-bit pieces. Pieces that "::" leaves out
    // rely on this zeroing. compress remembers the piece index just after "::", with -1 for none,
    // and the pieces from there on are moved to the end once all are read.
    for (auto& piece : address) piece = 0;
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != kEof) {
        if (piece_index == 8) return false;
        if (at(p) == ':') {
            // A second "::" would leave the number of zero pieces on each side undecided.
            if (compress != -1) return false;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            // The digits just read as hex were the first decimal number, so p goes back to read
            // them again.
            p -= static_cast<std::size_t>(length);
            // An IPv4 tail fills two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6) return false;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return false;
                }
                if (!is_digit(at(p))) return false;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // -1 means no digit yet. A zero followed by another digit is refused, so "01"
                    // is no part here, unlike in parse_ipv4.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return false;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return false;
                    ++p;
                }
                // Two decimal numbers share a piece: 1 and 2 give 0x0102, and the index moves on
                // after the second and the fourth.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return false;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon has to be followed by something: "1:" fails here.
            if (at(p) == kEof) return false;
        } else if (at(p) != kEof) {
            return false;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Swaps the pieces after "::" to the end, last one first. "1::2" is read as 1, 0, 2 with
        // compress 2 and piece_index 3; one swap takes the 2 from index 2 to index 7 and puts a
        // zero in its place.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return false;
    }
    return true;
}

std::string serialize_ipv6(const std::uint16_t (&address)[8]) {
    // The first longest run of two or more zero pieces is compressed.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            // The piece before has already written its colon, so one more completes "::"; at index
            // 0 there is none before. 1:0:0:2:0:0:0:3 becomes [1:0:0:2::3].
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        static constexpr char kLowerHex[] = "0123456789abcdef";
        char buf[4];
        int n = 0;
        unsigned v = address[i];
        // The body runs once even for zero, which yields "0". Digits come out lowest first and are
        // turned round below.
        do {
            buf[n++] = kLowerHex[v & 15];
            v >>= 4;
        } while (v);
        while (n) out.push_back(buf[--n]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// --- Domains ------------------------------------------------------------

const UIDNA* uts46() {
    // Opened once, on first use, and kept for the life of the process; the static's initialization
    // lets threads share it. A failed open is kept too: the null makes domain_to_ascii refuse each
    // name that needs ICU.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Non-transitional, CheckBidi and CheckJoiners on, STD3 rules off.
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off (the errors
// they would raise are ignored).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    bool plain = true;
    for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (plain) {
        // An ASCII name without a punycode label maps to its lower case.
        bool punycode = false;
        for (std::string_view label : split_dots(domain)) {
            // A label that begins with "xn--" goes to ICU, which checks that its punycode is
            // valid.
            punycode = punycode || (label.size() >= 4 && equals_ignore_case(label.substr(0, 4), "xn--"));
        }
        if (!punycode) {
            std::string out(domain);
            for (char& c : out) c = lower(static_cast<unsigned char>(c));
            return out;
        }
    }
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    // Two tries: on overflow ICU reports the length it needs in n, and the buffer grows to that
    // plus one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        // Some characters map to nothing: a name made of soft hyphens alone ends up empty and is
        // refused.
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// --- The parser -------------------------------------------------------

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

void shorten_path(Url& url) {
    // A file URL keeps its drive: ".." after "C:" leaves "C:" in place.
    if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Input with leading and trailing C0 controls and blanks removed, every
// tab and line break removed, and invalid UTF-8 replaced.
std::string prepare_input(std::string_view raw) {
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    raw = raw.substr(begin, end - begin);
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    if (!is_valid_utf8(out)) out = utf8_lossy(out);
    return out;
}

}  // namespace

// A scheme without an entry gives nullopt, which equals no port number, so parse_url has no
// default to drop for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string Host::serialize() const {
    switch (kind) {
        case HostKind::Ipv4:
            return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
                   std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
        case HostKind::Ipv6:
            return serialize_ipv6(ipv6);
        default:
            return text;
    }
}

std::optional<Host> parse_host(std::string_view input, bool special) {
    Host host;
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        if (!parse_ipv6(input.substr(1, input.size() - 2), host.ipv6)) return std::nullopt;
        host.kind = HostKind::Ipv6;
        return host;
    }
    if (!special) {
        for (char c : input) {
            if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
        }
        host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
        append_encoded(host.text, input, kC0Control);
        return host;
    }
    std::string domain = percent_decode_bytes(input);
    if (!is_valid_utf8(domain)) domain = utf8_lossy(domain);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    // Runs after decoding and mapping, as both can produce such bytes: an escaped slash or a
    // full-width one turns into "/" and refuses the host.
    for (char c : *ascii) {
        if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // A name that ends in a number has no way back to a domain: "a.1" fails as a whole.
    if (ends_in_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::nullopt;
        host.kind = HostKind::Ipv4;
        host.ipv4 = *ipv4;
        return host;
    }
    host.kind = HostKind::Domain;
    host.text = std::move(*ascii);
    return host;
}

// base may be null; a relative input then gives nullopt. The states share buffer, which holds the
// piece being collected, so a state that has used it clears it before the next one starts, with
// the drive letter in FileHost as the exception.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
    const std::string input = prepare_input(raw);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };
    auto rest = [&](std::ptrdiff_t i) -> std::string_view {
        return i < n ? std::string_view(input).substr(static_cast<std::size_t>(i)) : std::string_view();
    };

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    bool special = false;

    // Each round handles one character in one state. A state that leaves the character to the next
    // one steps p back, which cancels the ++p here; kEof is handed on the same way.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(lower(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    // The move leaves buffer in an unspecified state, hence the clear after it.
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    special = is_special_scheme(url.scheme);
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special && base && base->scheme == url.scheme) {
                        // With an http base, "http:x" is a relative reference, while with no base
                        // or one of another scheme "x" becomes the host.
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // No colon came, so the text is no scheme after all: "a/b" is read again from
                    // its first character, since the loop's ++p makes this 0.
                    p = -1;
                }
                break;

            case State::NoScheme:
                // A relative input needs a base, and a base with an opaque path has no segments to
                // resolve against, so it takes a fragment alone. This check, like the one in
                // Scheme, lets the Relative states use base without testing it.
                if (!base || (base->has_opaque_path && c != '#')) return std::nullopt;
                if (base->has_opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    special = is_special_scheme(url.scheme);
                    url.has_opaque_path = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                url.scheme = base->scheme;
                special = is_special_scheme(url.scheme);
                // Special schemes treat a backslash as a slash, here and in the states below.
                if (c == '/' || (special && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    // Everything is taken from the base first and then cut back by what the input
                    // gives. An empty input keeps path and query; "c" against the path /a/b drops
                    // the query and the last segment and gives /a/c.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    // Missing slashes are forgiven: both branches go on to the same state, and
                    // this one keeps the character for it.
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier "@" turned out to belong to the user info, so it is put back in
                    // escaped form: "a@b@h" gives the user name a%40b and the host h.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // The first colon divides name and password; later ones go on into the
                        // password, escaped as %3A.
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username,
                                       static_cast<unsigned char>(ch), kUserinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // The buffer was the start of the host after all, so p returns to its first
                    // character. With "ab/" counted from 0 the slash is at index 2: p becomes -1
                    // and the loop's ++p makes it 0.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address and start no port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    // Special schemes need a host; for the others parse_host turns an empty one
                    // into HostKind::Empty.
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked digit by digit, so a long run can't overflow the sum, while
                            // leading zeros change nothing: "00080" is 80.
                            if (port > 65535) return std::nullopt;
                        }
                        // A port that is the scheme's default is dropped, so the spellings with
                        // and without it give the same href.
                        if (default_port(url.scheme) == port) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url.scheme = "file";
                special = true;
                url.host = Host{};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // A drive in the input replaces the whole base path; otherwise just the
                        // last segment goes. "C|/x" can reach this state without a scheme, as "|"
                        // ends the attempt to read one.
                        if (!starts_with_windows_drive_letter(rest(p))) shorten_path(url);
                        else url.path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        // "/x" against a file base on drive C: stays on that drive and gives
                        // /C:/x; an input with a drive of its own does not take the base's.
                        if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                            normalized_windows_drive_letter(base->path[0])) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer)) {
                        // The buffer is kept: the path state takes it as the drive.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = Host{};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return std::nullopt;
                        // "localhost" and an absent host are made the same here.
                        if (host->kind == HostKind::Domain && host->text == "localhost") host = Host{};
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (special) {
                    // A special URL goes to Path even at the end of input, where an empty segment
                    // is pushed, so a bare host gets the path "/".
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // A segment ends here and its dots are resolved. A ".." or "." at the very end
                    // still leaves an empty segment, so "/a/b/.." and "/a/." both give "/a/",
                    // while before a slash neither adds one.
                    if (double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(buffer)) {
                        // A drive can be just the first segment of a file URL; "C|" becomes "C:",
                        // the form that shorten_path recognizes.
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), kPath);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    append_encoded(url.opaque_path, static_cast<unsigned char>(c), kC0Control);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    // url.query holds a value here because each switch to Query sets it to ""
                    // first; the fragment follows the same rule.
                    append_encoded(*url.query, buffer, special ? kSpecialQuery : kQuery);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), kFragment);
                break;
        }
        // The second test matters: a state that hands kEof on has stepped p back, so p is below n
        // and the next state still gets to see the end.
        if (c == kEof && p >= n) break;
    }
    return url;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::hostname() const { return host ? host->serialize() : std::string(); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
    if (has_opaque_path) return opaque_path;
    std::string out;
    for (const auto& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// An empty query gives "" here, while href() keeps its "?"; hash() treats an empty fragment alike.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::href_without_fragment() const {
    std::string out = scheme;
    out.push_back(':');
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out.push_back(':');
                out += password;
            }
            out.push_back('@');
        }
        out += host->serialize();
        if (port) {
            out.push_back(':');
            out += std::to_string(*port);
        }
    }
    // Without a host, a path that begins with an empty segment would print as "//b" and be parsed
    // as a host; "/." before it prevents that, and the parser drops the dot again.
    if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
    out += pathname();
    if (query) {
        out.push_back('?');
        out += *query;
    }
    return out;
}

std::string Url::href() const {
    std::string out = href_without_fragment();
    if (fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    auto encode = [&out](std::string_view raw) {
        const std::string s = is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            // Tested before the table, since the form set holds the blank too and would give %20.
            // The pair "a b" and "c&d" comes out as a+b=c%26d.
            if (c == ' ') out.push_back('+');
            else append_encoded(out, c, kForm);
        }
    };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out.push_back('&');
        encode(pairs[i].first);
        out.push_back('=');
        encode(pairs[i].second);
    }
    return out;
}

}  // namespace zolvet::whatwg
