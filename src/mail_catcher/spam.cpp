/*
 * Scores a parsed mail against a fixed table of heuristics and turns the resulting hits into JSON
 * and back. score_spam guards score_unguarded, which builds one ScoringContext per message, runs
 * the rules over it in table order and adds up the points of those that fire. A rule reads the
 * context, changes nothing and returns either nothing or a RuleHit, so rules do not depend on each
 * other's results. Bodies are cut to a window before scanning, which bounds the work for a huge
 * message. The address, host and attribute helpers after score_spam sit outside the unnamed
 * namespace and are what the rules use to compare domains and image tags.
 */
#include "mail_catcher/spam.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <set>

#include "core/log.h"
#include "core/utf8_check.h"
#include "core/white_space.h"
#include "core/whatwg_url.h"
#include "mail_catcher/html_scan.h"

namespace zolvet::mail_catcher {
namespace {

// Applied to the text and the HTML part separately; a phrase, link or image that starts beyond it
// does not count towards the score.
constexpr std::size_t kScanWindowBytes = 524'288;
// Counted in code points, not bytes; the ellipsis that clip_detail appends comes on top.
constexpr std::size_t kDetailLimit = 120;

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays intact and keeps its length.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// substr clamps to the end of `s`, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The root locale keeps the result independent of the process locale; under Turkish rules "I"
// would not become "i" and phrases would be missed. Lowering can change the byte length, so
// offsets into the result do not fit the input.
std::string unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Code points below 0x80 are decided without a call into ICU. The alphabetic property also covers
// scripts without case, whose letters are then neither upper nor lower.
bool is_letter(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}
bool is_upper(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE);
}
bool is_lower(char32_t cp) {
    if (cp < 0x80) return cp >= 'a' && cp <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE);
}

// Counts bytes, which is right for an ASCII `c`: no byte of a multi-byte UTF-8 character is below
// 0x80.
std::size_t count_char(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

// The first `kScanWindowBytes` bytes, ending before a character that the
// limit would cut.
std::string_view scan_window(std::string_view text) {
    if (text.size() <= kScanWindowBytes) return text;
    // text[end] is the first byte left out. If it is a continuation byte, the cut is inside a
    // character, so `end` moves back to that character's lead byte, which is dropped too. A
    // three-byte character starting at 524,287 gives end = 524,287.
    std::size_t end = kScanWindowBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

double round_one_decimal(double x) { return std::round(x * 10.0) / 10.0; }

// The views every rule reads, built once per message.
struct ScoringContext {
    // A reference, and `envelope_sender` is a view: the context must not outlive the arguments of
    // score_unguarded.
    const ParsedMail& message;
    std::string_view envelope_sender;
    std::size_t recipient_count;
    std::string subject_lower;
    // Views the message's own text, while the HTML window is a copy, because it is cut from a
    // temporary string.
    std::optional<std::string_view> text_window;
    std::optional<std::string> html_window;
    // Set together with `html_window` and `html_text`, so a rule that has checked one of the three
    // may read the others.
    std::optional<std::string> html_lower;
    std::optional<std::string> html_text;
    std::vector<HtmlLink> links;
    std::vector<std::string> images;

    // The first header of that name wins, compared without regard to ASCII case. The pointer leads
    // into the message's own header list; null means absent.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : message.headers) {
            if (equals_ignore_ascii_case(n, name)) return &v;
        }
        return nullptr;
    }
    bool has_header(std::string_view name) const { return header(name) != nullptr; }
    // The body the rules read: the text window when present, else the visible HTML text.
    std::optional<std::string_view> body() const {
        // A text part that is present but empty still wins, and the HTML is then not consulted.
        if (text_window) return text_window;
        if (html_text) return std::string_view(*html_text);
        return std::nullopt;
    }
    // Takes the larger of the two counts rather than their sum, since both may name the same
    // people: 3 in To, 2 in Cc and a recipient_count of 12 give 12.
    std::size_t largest_recipient_count() const {
        return std::max(message.to.size() + message.cc.size(), recipient_count);
    }
};

struct RuleHit {
    std::optional<double> points;  // the rule's default when absent
    // May have any length here; score_unguarded clips it.
    std::optional<std::string> detail;
};
using RuleResult = std::optional<RuleHit>;

struct Rule {
    std::string_view id;
    double points;
    RuleResult (*evaluate)(const ScoringContext&);
};

// An engaged result with both fields empty, which is not the same as no_hit(): the rule fires at
// its table points and without a detail.
RuleResult fire() { return RuleHit{}; }
RuleResult fire_with(std::string detail) { return RuleHit{std::nullopt, std::move(detail)}; }
RuleResult no_hit() { return std::nullopt; }
RuleResult fire_if(bool condition) { return condition ? fire() : no_hit(); }

// The comparison is case-sensitive, so both sides must already be lower case, as domain_of_address
// and normalize_host return them.
bool same_registrable_domain(std::string_view a, std::string_view b) {
    return registrable_domain(a) == registrable_domain(b);
}

// The host of an http(s) URL, as the URL rules read it.
std::optional<whatwg::Host> url_host(std::string_view text) {
    // nullopt covers text that does not parse, other schemes such as mailto:, and a missing or
    // empty host; the URL rules skip such links.
    auto url = whatwg::parse_url(trim_white_space(text));
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
    if (url->host->kind == whatwg::HostKind::Empty) return std::nullopt;
    return url->host;
}

bool is_ip(const whatwg::Host& host) {
    return host.kind == whatwg::HostKind::Ipv4 || host.kind == whatwg::HostKind::Ipv6;
}

bool count_letters(std::string_view text, std::size_t& letters, std::size_t& upper, std::size_t& lower) {
    // Callers pass uninitialised variables, so the counts must be zeroed even for empty text.
    letters = upper = lower = 0;
    for_each_code_point(text, [&](char32_t cp, std::string_view) {
        if (is_letter(cp)) ++letters;
        if (is_upper(cp)) ++upper;
        if (is_lower(cp)) ++lower;
    });
    return true;
}

// --- The rules, in table order -------------------------------------------

RuleResult missing_message_id(const ScoringContext& c) { return fire_if(!c.has_header("Message-ID")); }

// An absent header is left to MISSING_MESSAGE_ID, so the two rules never fire together. The shape
// test is loose: "<a@b>" passes, while "<@>" is too short and "a@b" lacks the brackets.
RuleResult invalid_message_id(const ScoringContext& c) {
    const std::string* value = c.header("Message-ID");
    if (!value) return no_hit();
    std::string_view id = trim_white_space(*value);
    bool valid = id.size() >= 4 && id.front() == '<' && id.back() == '>' && contains(id, "@");
    return valid ? no_hit() : fire_with(std::string(id));
}

RuleResult missing_date(const ScoringContext& c) { return fire_if(!c.message.date.has_value()); }

RuleResult missing_from(const ScoringContext& c) { return fire_if(c.message.from.empty()); }

RuleResult from_envelope_mismatch(const ScoringContext& c) {
    std::string from = domain_of_address(c.message.from);
    std::string envelope = domain_of_address(c.envelope_sender);
    // An unknown domain on either side is no mismatch, so a message with an empty envelope sender
    // passes. Subdomains agree too: mail.example.com and example.com both reduce to example.com.
    if (from.empty() || envelope.empty() || same_registrable_domain(from, envelope)) return no_hit();
    return fire_with(from + " vs " + envelope);
}

// Same comparison as from_envelope_mismatch, for the Reply-To header. domain_of_address picks a
// single address, so a header listing several is judged by one of them.
RuleResult reply_to_mismatch(const ScoringContext& c) {
    const std::string* reply_to = c.header("Reply-To");
    if (!reply_to) return no_hit();
    std::string reply = domain_of_address(trim_white_space(*reply_to));
    std::string from = domain_of_address(c.message.from);
    if (reply.empty() || from.empty() || same_registrable_domain(reply, from)) return no_hit();
    return fire_with(reply + " vs " + from);
}

RuleResult missing_to(const ScoringContext& c) { return fire_if(c.message.to.empty()); }

RuleResult many_recipients(const ScoringContext& c) {
    std::size_t n = c.largest_recipient_count();
    return n >= 11 ? fire_with(std::to_string(n)) : no_hit();
}

// The headers are tried in turn and the first match ends the rule, so a message that sets all
// three scores once. X-Priority is matched by its beginning because mailers write values such as
// "1 (Highest)".
RuleResult priority_shouting(const ScoringContext& c) {
    if (const std::string* v = c.header("X-Priority"); v && starts_with(trim_white_space(*v), "1")) {
        return fire_with("X-Priority");
    }
    if (const std::string* v = c.header("X-MSMail-Priority"); v && equals_ignore_ascii_case(trim_white_space(*v), "high")) {
        return fire_with("X-MSMail-Priority");
    }
    if (const std::string* v = c.header("Importance"); v && equals_ignore_ascii_case(trim_white_space(*v), "high")) {
        return fire_with("Importance");
    }
    return no_hit();
}

// Uses the same limit of 11 as many_recipients, so a message to 11 people without List-Unsubscribe
// fires both rules, 2.0 points together. A Precedence value makes a message bulk whatever its
// recipient count.
RuleResult bulk_no_unsubscribe(const ScoringContext& c) {
    bool bulk = c.largest_recipient_count() >= 11;
    if (const std::string* v = c.header("Precedence")) {
        std::string p = ascii_lowered(trim_white_space(*v));
        bulk = bulk || p == "bulk" || p == "list" || p == "junk";
    }
    return fire_if(bulk && !c.has_header("List-Unsubscribe"));
}

RuleResult subject_missing(const ScoringContext& c) { return fire_if(trim_white_space(c.message.subject).empty()); }

RuleResult subject_all_caps(const ScoringContext& c) {
    std::size_t letters, upper, lower;
    count_letters(c.message.subject, letters, upper, lower);
    // One lower-case letter clears the subject, and the minimum of 10 spares short ones: "RE: FAQ"
    // has only 5 capitals.
    return fire_if(lower == 0 && upper >= 10);
}

RuleResult subject_excessive_punct(const ScoringContext& c) {
    const std::string& s = c.message.subject;
    // The marks need not be adjacent, but must be the same: "Hi! Sale!" fires, "Really?!" does
    // not.
    return fire_if(count_char(s, '!') >= 2 || count_char(s, '?') >= 2 || count_char(s, '$') >= 2);
}

RuleResult subject_fake_reply(const ScoringContext& c) {
    std::string_view s = c.subject_lower;
    // Leading white space only.
    while (!s.empty()) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(s, 0, cp);
        // A length of 0 means the bytes do not decode; stopping there also keeps the loop from
        // spinning without progress.
        if (len == 0 || !is_white_space(cp)) break;
        s.remove_prefix(len);
    }
    bool reply = false;
    // Lower case, to match subject_lower; "aw:" and "wg:" are the German reply and forward marks.
    for (std::string_view prefix : {"re:", "fw:", "fwd:", "aw:", "wg:"}) reply = reply || starts_with(s, prefix);
    return fire_if(reply && !c.has_header("In-Reply-To") && !c.has_header("References"));
}

RuleResult html_only(const ScoringContext& c) {
    return fire_if(c.message.html.has_value() && !c.message.text.has_value());
}

// Counts non-blank code points, so an image with the text "Hi there" has 7 visible characters and
// fires. The tag is looked for in the lowered HTML, which finds "<IMG" as well.
RuleResult html_image_only(const ScoringContext& c) {
    if (!c.html_text) return no_hit();
    std::size_t visible = 0;
    for_each_code_point(*c.html_text, [&](char32_t cp, std::string_view) { visible += is_white_space(cp) ? 0 : 1; });
    return fire_if(visible < 20 && contains(*c.html_lower, "<img"));
}

// A missing part and a blank one count alike, so a message with no body at all fires.
RuleResult empty_body(const ScoringContext& c) {
    bool text_empty = !c.text_window || trim_white_space(*c.text_window).empty();
    bool html_empty = !c.html_text || trim_white_space(*c.html_text).empty();
    return fire_if(text_empty && html_empty);
}

RuleResult tracking_pixel(const ScoringContext& c) {
    for (const auto& tag : c.images) {
        // Normalising first lets a few plain searches cover the many ways to write an attribute:
        // quotes, letter case and blanks around "=" or ":" no longer matter.
        std::string n = normalize_img_attributes(tag);
        if (img_attr_is_one(n, "width") || img_attr_is_one(n, "height") || contains(n, "width:1px") ||
            contains(n, "height:1px") || contains(n, "display:none") || contains(n, "visibility:hidden")) {
            return fire();
        }
    }
    return no_hit();
}

// Entries must be lower case, as the searched text is. Matching is by plain substring, hence both
// "risk-free" and "risk free", and "winners" counts as "winner".
constexpr std::array<std::string_view, 23> kSpammyPhrases = {
    "free money",    "act now",         "click here",  "winner",      "you have been selected", "100% free",
    "guarantee",     "risk-free",       "risk free",   "urgent",      "limited time",           "no obligation",
    "earn money",    "make money",      "double your", "casino",      "viagra",                 "dear friend",
    "congratulations", "claim your",    "lowest price", "order now",  "buy now"};

RuleResult spammy_phrases(const ScoringContext& c) {
    std::string haystack = c.subject_lower;
    // The line feed keeps a phrase from matching across two parts, such as a subject ending in
    // "click" before a text starting with "here".
    haystack.push_back('\n');
    if (c.text_window) haystack += unicode_lower(*c.text_window);
    haystack.push_back('\n');
    if (c.html_text) haystack += unicode_lower(*c.html_text);
    std::string found;
    std::size_t count = 0;
    for (std::string_view phrase : kSpammyPhrases) {
        if (!contains(haystack, phrase)) continue;
        // The old count decides: no separator before the first phrase, one before each later
        // phrase.
        if (count++) found += ", ";
        found += phrase;
    }
    if (count == 0) return no_hit();
    // Half a point per distinct phrase, however often it occurs: 3 phrases give 1.5, and from 5 on
    // the total stays at 2.5.
    return RuleHit{std::min(0.5 * static_cast<double>(count), 2.5), std::move(found)};
}

RuleResult url_ip_literal(const ScoringContext& c) {
    for (const auto& link : c.links) {
        auto host = url_host(link.href);
        if (!host || !is_ip(*host)) continue;
        std::string text = host->serialize();
        // An IPv6 host serialises with brackets, which the detail leaves out: "[::1]" has 5
        // characters, and 3 from index 1 give "::1".
        if (host->kind == whatwg::HostKind::Ipv6) text = text.substr(1, text.size() - 2);
        return fire_with(std::move(text));
    }
    return no_hit();
}

constexpr std::array<std::string_view, 10> kShorteners = {"t.co",    "ow.ly",   "is.gd",   "bit.ly",     "goo.gl",
                                                           "buff.ly", "cutt.ly", "tiny.cc", "rebrand.ly", "tinyurl.com"};

RuleResult url_shortener(const ScoringContext& c) {
    for (const auto& link : c.links) {
        auto host = url_host(link.href);
        if (!host || host->kind != whatwg::HostKind::Domain) continue;
        std::string normalized = normalize_host(host->text);
        if (std::find(kShorteners.begin(), kShorteners.end(), normalized) != kShorteners.end()) {
            return fire_with(std::move(normalized));
        }
    }
    return no_hit();
}

constexpr std::array<std::string_view, 29> kTopLevel = {
    "com", "net", "org",    "info",   "biz",  "edu",  "gov",  "mil",     "int",     "app",
    "dev", "io",  "co",     "me",     "cloud", "online", "shop", "site", "xyz",     "email",
    "mail", "tech", "ai",   "eu",     "test", "example", "invalid", "localhost", "local"};

// Endings that mark bare link text as a file name; looks_like_domain checks this list before it
// accepts a two-letter ending.
constexpr std::array<std::string_view, 50> kFileExtensions = {
    "md",  "js",   "ts",   "rs",   "py",  "sh",   "pl",   "cs",  "go",  "rb",  "kt",   "cc",  "pm",
    "ps",  "ai",   "ps1",  "pdf",  "html", "htm", "txt",  "json", "csv", "xml", "zip", "png", "jpg",
    "jpeg", "gif", "svg",  "webp", "doc", "docx", "xls",  "xlsx", "ppt", "pptx", "css", "exe", "dmg",
    "pkg", "mp4",  "mp3",  "ics",  "eml", "log",  "yml",  "yaml", "toml", "tar", "gz"};

// An exact, case-sensitive search; callers lower the value first.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool has_white_space(std::string_view text) {
    bool found = false;
    for_each_code_point(text, [&](char32_t cp, std::string_view) { found = found || is_white_space(cp); });
    return found;
}

// A bare text host must look like a real domain, not a file name or a
// version number.
bool looks_like_domain(std::string_view host) {
    std::size_t dot = host.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string last = ascii_lowered(host.substr(dot + 1));
    if (last.empty()) return false;
    for (char ch : last) {
        if (!(ch >= 'a' && ch <= 'z')) return false;
    }
    // Must come before the next test: "readme.md" would otherwise pass as a two-letter country
    // ending. An ending in both lists, such as "ai", counts as a file. "example.de" passes by its
    // length.
    if (listed(kFileExtensions, last)) return false;
    return listed(kTopLevel, last) || last.size() == 2;
}

// Compares the host a reader sees in the link text with the host the link leads to. Text that does
// not look like an address is skipped, so "Read more" never fires; the first real difference ends
// the search.
RuleResult link_text_mismatch(const ScoringContext& c) {
    for (const auto& link : c.links) {
        auto href_host = url_host(link.href);
        if (!href_host) continue;
        std::string_view text = trim_white_space(link.text);
        if (text.empty()) continue;
        const bool explicit_url = contains(text, "://") || starts_with(text, "www.");
        if (!explicit_url && (!contains(text, ".") || has_white_space(text) || text.size() >= 254)) continue;
        std::string candidate = contains(text, "://") ? std::string(text) : "http://" + std::string(text);
        auto text_host = url_host(candidate);
        if (!text_host) continue;
        if (!explicit_url && text_host->kind == whatwg::HostKind::Domain && !looks_like_domain(text_host->text)) {
            continue;
        }
        std::string a = normalize_host(text_host->serialize());
        std::string b = normalize_host(href_host->serialize());
        bool differ = is_ip(*text_host) || is_ip(*href_host) ? a != b : !same_registrable_domain(a, b);
        if (differ) return fire_with(a + " -> " + b);
    }
    return no_hit();
}

RuleResult many_links(const ScoringContext& c) {
    // A set, so an address found in both the HTML and the text counts once if written the same
    // way.
    std::set<std::string, std::less<>> urls;
    for (const auto& link : c.links) {
        if (is_http_url(link.href)) urls.emplace(trim_white_space(link.href));
    }
    if (c.text_window) {
        std::string_view text = *c.text_window;
        std::size_t i = 0;
        while (i < text.size()) {
            // One white-space-separated word.
            std::size_t start = i, end = i;
            bool in_word = false;
            while (i < text.size()) {
                char32_t cp = 0;
                std::size_t len = detail::decode_utf8_at(text, i, cp);
                bool blank = len != 0 && is_white_space(cp);
                // An undecodable byte is taken as one character of a word, so the scan always
                // moves forward.
                if (len == 0) len = 1;
                // `i` stays on the blank, which the next round skips as leading white space.
                if (blank && in_word) break;
                if (!blank && !in_word) {
                    in_word = true;
                    start = i;
                }
                i += len;
                if (!blank) end = i;
            }
            // Only blanks were left, so `i` is at the end of the text and the outer loop stops
            // too.
            if (!in_word) continue;
            std::string_view word = text.substr(start, end - start);
            while (!word.empty() && contains(",.\"');>", std::string_view(&word.back(), 1))) word.remove_suffix(1);
            if (is_http_url(word)) urls.emplace(word);
        }
    }
    return urls.size() >= 16 ? fire_with(std::to_string(urls.size())) : no_hit();
}

constexpr std::array<std::string_view, 17> kExecutableExtensions = {
    "js", "exe", "scr", "bat", "cmd", "com", "pif", "jse", "vbs", "vbe", "wsf", "msi", "jar", "ps1", "hta", "lnk", "dll"};
constexpr std::array<std::string_view, 7> kExecutableTypes = {
    "application/x-sh",          "application/x-bat",           "application/x-msdownload",
    "application/java-archive",  "application/x-ms-shortcut",   "application/x-msdos-program",
    "application/vnd.microsoft.portable-executable"};

// Either the extension or the declared MIME type is enough, and the file name is the detail in
// both cases. Inline parts are passed over.
RuleResult executable_attachment(const ScoringContext& c) {
    for (const auto& attachment : c.message.attachments) {
        if (attachment.inline_part) continue;
        // Searching from the end makes "invoice.pdf.exe" an exe; a name without a dot is judged by
        // its MIME type alone.
        std::size_t dot = attachment.filename.rfind('.');
        bool executable = dot != std::string::npos &&
                          listed(kExecutableExtensions, ascii_lowered(attachment.filename.substr(dot + 1)));
        executable = executable || listed(kExecutableTypes, ascii_lowered(attachment.mime));
        if (executable) return fire_with(attachment.filename);
    }
    return no_hit();
}

RuleResult body_shouting(const ScoringContext& c) {
    auto body = c.body();
    if (!body) return no_hit();
    std::size_t letters, upper, lower;
    count_letters(*body, letters, upper, lower);
    // At least half of 30 or more letters must be capitals. Doubling `upper` avoids the rounding
    // of an integer division: 20 of 40 fires, 20 of 41 does not.
    return fire_if(letters >= 30 && upper * 2 >= letters);
}

RuleResult body_excessive_exclamation(const ScoringContext& c) {
    auto body = c.body();
    return fire_if(body && count_char(*body, '!') >= 5);
}

// The order here is the order of the hits in the result. Points are the default for a rule that
// returns none of its own; spammy_phrases does return its own, so its entry is not what it scores.
// The ids go into the JSON, so renaming one changes what readers of it see.
constexpr Rule kRules[] = {
    {"MISSING_MESSAGE_ID", 0.5, &missing_message_id},
    {"INVALID_MESSAGE_ID", 0.5, &invalid_message_id},
    {"MISSING_DATE", 0.4, &missing_date},
    {"MISSING_FROM", 1.5, &missing_from},
    {"FROM_ENVELOPE_MISMATCH", 1.0, &from_envelope_mismatch},
    {"REPLY_TO_MISMATCH", 1.0, &reply_to_mismatch},
    {"MISSING_TO", 0.8, &missing_to},
    {"MANY_RECIPIENTS", 1.0, &many_recipients},
    {"PRIORITY_SHOUTING", 0.8, &priority_shouting},
    {"BULK_NO_UNSUBSCRIBE", 1.0, &bulk_no_unsubscribe},
    {"SUBJECT_MISSING", 0.5, &subject_missing},
    {"SUBJECT_ALL_CAPS", 1.5, &subject_all_caps},
    {"SUBJECT_EXCESSIVE_PUNCT", 1.0, &subject_excessive_punct},
    {"SUBJECT_FAKE_REPLY", 1.5, &subject_fake_reply},
    {"HTML_ONLY", 1.0, &html_only},
    {"HTML_IMAGE_ONLY", 1.5, &html_image_only},
    {"EMPTY_BODY", 0.5, &empty_body},
    {"TRACKING_PIXEL", 1.0, &tracking_pixel},
    {"SPAMMY_PHRASES", 0.5, &spammy_phrases},
    {"URL_IP_LITERAL", 2.0, &url_ip_literal},
    {"URL_SHORTENER", 1.0, &url_shortener},
    {"LINK_TEXT_MISMATCH", 2.0, &link_text_mismatch},
    {"MANY_LINKS", 0.8, &many_links},
    {"EXECUTABLE_ATTACHMENT", 3.0, &executable_attachment},
    {"BODY_SHOUTING", 1.0, &body_shouting},
    {"BODY_EXCESSIVE_EXCLAMATION", 0.5, &body_excessive_exclamation},
};
// Makes adding or dropping a rule fail to compile until the count is changed as well.
static_assert(std::size(kRules) == 26);

SpamScore score_unguarded(const ParsedMail& mail, std::string_view envelope_sender, std::size_t recipient_count) {
    // Filled by position, so a new member of ScoringContext must be matched here in the same
    // order.
    ScoringContext c{mail, envelope_sender, recipient_count, unicode_lower(mail.subject), {}, {}, {}, {}, {}, {}};
    if (mail.text) c.text_window = scan_window(*mail.text);
    if (mail.html) {
        // Stripping comes before the cut: a large embedded image would otherwise use up the window
        // and hide the text after it.
        std::string stripped = strip_data_uri_payloads(*mail.html);
        std::string_view window = scan_window(stripped);
        // A copy is needed because `window` views `stripped`, which ends with this block while the
        // rules still have to run.
        c.html_window = std::string(window);
        c.html_lower = ascii_lowered(*c.html_window);
        c.html_text = html_visible_text(*c.html_window);
        c.links = html_links(*c.html_window);
        c.images = html_img_tags(*c.html_window);
    }
    SpamScore result;
    double sum = 0.0;
    for (const Rule& rule : kRules) {
        RuleResult hit = rule.evaluate(c);
        if (!hit) continue;
        // Points are rounded before they are stored and added, so the listed hits add up to the
        // score: 0.4, 0.8 and 0.5 give 1.7. The rounding after the loop removes the drift of
        // binary addition.
        double points = round_one_decimal(hit->points.value_or(rule.points));
        std::optional<std::string> detail;
        if (hit->detail) detail = clip_detail(*hit->detail);
        result.hits.push_back({std::string(rule.id), points, std::move(detail)});
        sum += points;
    }
    result.score = round_one_decimal(sum);
    return result;
}


// An absent detail is left out rather than written as null; spam_hits_from_json accepts both.
Json hit_json(const SpamHit& hit) {
    Json out = Json::object();
    out["id"] = hit.id;
    out["points"] = hit.points;
    if (hit.detail) out["detail"] = *hit.detail;
    return out;
}

}  // namespace

// Catches everything, allocation failures included. The result then has no hits, just like that of
// a message on which no rule fired; only the log line tells them apart.
SpamScore score_spam(const ParsedMail& mail, std::string_view envelope_sender, std::size_t recipient_count) {
    try {
        return score_unguarded(mail, envelope_sender, recipient_count);
    } catch (...) {
        // The verdict is advisory: a fault in a rule must not lose the message.
        log::warn("zolvet::mail_catcher::spam", "mail catcher: spam scorer panicked; message stored unscored");
        return {};
    }
}

std::string domain_of_address(std::string_view address) {
    std::size_t open = address.rfind('<');
    std::size_t close = address.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        address = address.substr(open + 1, close - open - 1);
    }
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    return ascii_lowered(trim_white_space(address.substr(at + 1)));
}

std::string normalize_host(std::string_view host) {
    std::string out = ascii_lowered(host);
    if (starts_with(out, "www.")) out.erase(0, 4);
    return out;
}

// Tests the beginning only; text that passes may still fail to parse as a URL.
bool is_http_url(std::string_view text) {
    std::string t = ascii_lowered(trim_white_space(text));
    return starts_with(t, "http://") || starts_with(t, "https://");
}

// Approximates the registrable part by label count, without a public suffix list.
// "mail.example.com" keeps two labels, "example.com"; "shop.example.co.uk" ends in two letters
// after "co" and keeps three, "example.co.uk".
std::string registrable_domain(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        // Runs at least once, so even an empty host yields one label and labels.back() is valid
        // below.
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::size_t keep = 2;
    if (labels.size() >= 3 && labels.back().size() == 2) {
        std::string_view second = labels[labels.size() - 2];
        for (std::string_view l : {"co", "ac", "gv", "or", "ne", "go", "com", "org", "net", "gov", "edu"}) {
            if (second == l) keep = 3;
        }
    }
    // A single label such as "localhost" is kept whole; without the clamp the start index below
    // would wrap around.
    keep = std::min(keep, labels.size());
    std::string out;
    for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
        // The index test still puts the dot in when the first kept label is empty: ".com" stays
        // ".com".
        if (!out.empty() || i != labels.size() - keep) out.push_back('.');
        out += labels[i];
    }
    return out;
}

std::string clip_detail(std::string_view detail) {
    std::size_t chars = 0, cut = detail.size();
    for (std::size_t i = 0; i < detail.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(detail, i, cp);
        if (len == 0) len = 1;
        // Tested before counting, so exactly 120 characters come back unchanged, while a 121st
        // sets the cut at its first byte and an ellipsis takes its place.
        if (chars == kDetailLimit) {
            cut = i;
            break;
        }
        ++chars;
        i += len;
    }
    if (cut == detail.size()) return std::string(detail);
    return std::string(detail.substr(0, cut)) + "\u2026";
}

// Lowers the attributes, drops quotes and shrinks blanks to one space, or to none next to "=" or
// ":". For example, WIDTH = "1" style='Width: 1px' becomes width=1 style=width:1px.
std::string normalize_img_attributes(std::string_view attributes) {
    std::string out;
    bool pending_blank = false;
    for_each_code_point(attributes, [&](char32_t cp, std::string_view bytes) {
        if (cp == '"' || cp == '\'') return;
        if (is_white_space(cp)) {
            // Blanks before the first character are dropped, which also guarantees that out.back()
            // below has a character to read.
            pending_blank = !out.empty();
            return;
        }
        std::string lowered = cp < 0x80 ? std::string(1, ascii_lower(static_cast<char>(cp))) : unicode_lower(bytes);
        if (pending_blank && out.back() != ':' && out.back() != '=' && cp != ':' && cp != '=') out.push_back(' ');
        pending_blank = false;
        out += lowered;
    });
    return out;
}

// Expects normalised input. A digit after the match rules out "width=10", while "width=1px"
// counts. The search goes on after a rejected match, as a later one may still fit.
bool img_attr_is_one(std::string_view normalized, std::string_view name) {
    const std::string needle = std::string(name) + "=1";
    for (std::size_t at = normalized.find(needle); at != std::string_view::npos;
         at = normalized.find(needle, at + 1)) {
        std::size_t after = at + needle.size();
        if (after == normalized.size() || !(normalized[after] >= '0' && normalized[after] <= '9')) return true;
    }
    return false;
}

std::string spam_hits_json(const std::vector<SpamHit>& hits) {
    try {
        Json array = Json::array();
        for (const auto& hit : hits) array.push_back(hit_json(hit));
        // The strict handler makes dump throw on invalid UTF-8 instead of replacing it, so one bad
        // detail empties the whole list.
        return array.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        // A detail that is not UTF-8 cannot be written; the column then says "none".
        return "[]";
    }
}

// All or nothing: one malformed item gives an empty list, never a partial one. Unknown keys are
// ignored, and a null detail counts as absent.
std::vector<SpamHit> spam_hits_from_json(std::string_view text) {
    auto parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<SpamHit> hits;
    for (const auto& item : *parsed) {
        if (!item.is_object()) return {};
        auto id = item.find("id");
        auto points = item.find("points");
        if (id == item.end() || !id->is_string() || points == item.end() || !points->is_number()) return {};
        SpamHit hit{id->get<std::string>(), points->get<double>(), std::nullopt};
        if (auto detail = item.find("detail"); detail != item.end()) {
            if (detail->is_string()) {
                hit.detail = detail->get<std::string>();
            } else if (!detail->is_null()) {
                return {};
            }
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

// The score is taken as given, not recomputed from `hits`, so it stays right when the stored list
// was replaced by "[]". Nothing is serialised here: a detail that is not UTF-8 causes an error
// only when the result is dumped.
Json spam_verdict_json(double score, const std::vector<SpamHit>& hits) {
    Json out = Json::object();
    out["score"] = score;
    out["threshold"] = kSpamThreshold;
    Json rules = Json::array();
    for (const auto& hit : hits) rules.push_back(hit_json(hit));
    out["rules"] = std::move(rules);
    return out;
}

}  // namespace zolvet::mail_catcher
