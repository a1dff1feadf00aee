/*
 * Checks JSON text and rewrites it without blanks, keeping strings and numbers as they were
 * spelled and building no tree. Scanner holds the grammar: JsonText::read runs it over a whole
 * text, while JsonTextCursor makes a short-lived Scanner for each call and stores the position it
 * reached. A cursor's caller enters a container, asks for the next member or element, then takes,
 * skips or enters that value, and calls finish at the end. JsonObjectText uses the cursor to split
 * an object into member texts that can be replaced, erased and joined again.
 */
#include "core/json_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "core/utf8.h"
#include "core/white_space.h"

namespace zolvet {
namespace {

// The names of one object, to refuse a name given twice. Few names are
// compared in place; many go through a hash set.
class NameSet {
public:
    // False when the name was there already.
    bool insert(std::string_view name) {
        // An empty hash set means the names are still few and are compared one by one. The 17th
        // name moves all 17 into the set, and from then on names_ is no longer consulted.
        if (hashed_.empty()) {
            for (std::string_view seen : names_) {
                if (seen == name) return false;
            }
            names_.push_back(name);
            if (names_.size() > kCompareUpTo) hashed_.insert(names_.begin(), names_.end());
            return true;
        }
        return hashed_.insert(name).second;
    }
    // A decoded name is kept here (a plain one is a view into the text);
    // the views stay valid when the set moves.
    std::string_view keep(std::string name) {
        // Each name gets its own heap object because a short std::string may hold its characters
        // inside itself: stored directly in the vector, it would move when the vector grows and
        // leave the views dangling.
        owned_.push_back(std::make_unique<std::string>(std::move(name)));
        return *owned_.back();
    }

private:
    static constexpr std::size_t kCompareUpTo = 16;
    std::vector<std::string_view> names_;
    std::unordered_set<std::string_view> hashed_;
    std::vector<std::unique_ptr<std::string>> owned_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when one of the 8 bytes is a quote, a backslash, a control character
// or a byte of a multi-byte sequence; a false alarm only sends the bytes to
// the careful loop.
bool has_special_byte(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // XOR with a repeated character turns each matching byte into zero, and subtracting 1 from a
    // zero byte sets its high bit. For a quote, 0x22 ^ 0x22 = 0 and 0 - 1 = 0xFF, which survives
    // the masks; for 'A', 0x41 ^ 0x22 = 0x63 leaves nothing.
    auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    // The same idea with 0x20: 0x1F - 0x20 wraps to 0xFF and is flagged, while 'a' gives 0x41 and
    // is not. Masking with ~w drops bytes of 0x80 and above, which `w & kHigh` catches by itself.
    std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
    return (w & kHigh) | below_space | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes));
}

bool is_special_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The read position over a text, and the readers of each kind of value. A
// value's compact text is appended to `out` when it is given.
class Scanner {
public:
    // The text is borrowed and must outlive the scanner. `at` may lie in the middle of it; `begin`
    // stays at the start so that errors report offsets into the whole text.
    Scanner(const char* begin, const char* at, const char* end, std::size_t max_depth)
        : begin_(begin), at_(at), end_(end), max_depth_(max_depth) {}

    const char* at() const { return at_; }

    void blanks() {
        while (at_ < end_ && is_blank(*at_)) ++at_;
    }
    bool at_end() const { return at_ == end_; }

    char peek() {
        // Blanks are consumed, the answered character is not; at_ is left on the first byte of the
        // value, where the readers below expect it.
        blanks();
        if (at_ == end_) fail("the text ends where a value should start");
        return *at_;
    }
    void expect(char c, std::string_view what) {
        blanks();
        if (at_ == end_ || *at_ != c) fail(what);
        ++at_;
    }

    // The value at the read position, inside `depth` arrays and objects.
    void value(std::string* out, std::size_t depth) {
        // The first character alone decides the kind. With a null `out` the value gets the same
        // checks and nothing is written, which is how skip works. `depth` counts the containers
        // already open around this value.
        switch (peek()) {
        case '{': object(out, depth); return;
        case '[': array(out, depth); return;
        case '"': string(out, nullptr); return;
        case 't': literal(out, "true"); return;
        case 'f': literal(out, "false"); return;
        case 'n': literal(out, "null"); return;
        // Any other character ends up here too, and number() refuses it as an invalid value.
        default: number(out); return;
        }
    }

    // A string; its decoded text goes to `decoded` when given.
    void string(std::string* out, std::string* decoded) {
        // `start` is on the opening quote, so the whole token, quotes and escapes included, is
        // copied to `out` as written.
        const char* start = at_;
        const char* s = at_ + 1;
        bool escaped = false;
        for (;;) {
            // Whole words are skipped while they hold nothing special. The byte loop then finds
            // the exact special byte in the word that stopped the scan, or handles the last few
            // bytes, where reading 8 would pass the end.
            for (std::uint64_t w; s + 8 <= end_; s += 8) {
                std::memcpy(&w, s, sizeof w);
                if (has_special_byte(w)) break;
            }
            while (s < end_ && !is_special_byte(static_cast<unsigned char>(*s))) ++s;
            if (s == end_) fail_at(start, "unterminated string");
            auto c = static_cast<unsigned char>(*s);
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                // The scan resumes after the complete escape, so the quote in `\"` is not taken
                // for the closing one.
                s = escape(s);
                continue;
            }
            if (c < 0x20) fail_at(s, "control character in a string");
            char32_t cp = 0;
            std::size_t len = detail::decode_utf8_at(std::string_view(begin_, end_ - begin_), s - begin_, cp);
            if (len == 0) fail_at(s, "invalid UTF-8 in a string");
            s += len;
        }
        at_ = s + 1;
        if (out) out->append(start, at_);
        if (decoded) {
            // Without escapes the decoded text equals the bytes between the quotes, so they are
            // copied directly.
            if (escaped) {
                *decoded = decode_string(std::string_view(start + 1, s - start - 1));
            } else {
                decoded->assign(start + 1, s);
            }
        }
    }

    [[noreturn]] void fail(std::string_view what) const { fail_at(at_, what); }
    [[noreturn]] void fail_at(const char* where, std::string_view what) const {
        throw JsonParseError(fmt::format("syntax error at byte {}: {}", where - begin_, what));
    }

    void check_depth(std::size_t depth) const {
        // `depth` does not count the container about to open. With a limit of 1, `[1]` passes at
        // depth 0 and the inner array of `[[1]]` is refused at depth 1; a limit of 0 still admits
        // scalars.
        if (depth + 1 > max_depth_) fail(fmt::format("nesting deeper than {} levels", max_depth_));
    }

    // A member's name and the colon after it; false when the name was given
    // before in the same object.
    void member_name(std::string* out, NameSet& names, std::string& name) {
        if (peek() != '"') fail("expected a member name");
        const char* start = at_;
        string(out, &name);
        // at_ - start - 2 is the length between the quotes. If the decoded name has that length
        // and the same bytes, a view into the text serves; otherwise the decoded form is kept by
        // the set, since `name` is overwritten by the next member.
        std::string_view kept = name.size() == static_cast<std::size_t>(at_ - start - 2) &&
                                        std::memcmp(name.data(), start + 1, name.size()) == 0
                                    ? std::string_view(start + 1, name.size())
                                    : names.keep(name);
        if (!names.insert(kept)) fail_at(start, fmt::format("duplicate key \"{}\"", name));
        expect(':', "expected ':' after a member name");
        if (out) out->push_back(':');
    }

private:
    void object(std::string* out, std::size_t depth) {
        check_depth(depth);
        ++at_;
        if (out) out->push_back('{');
        blanks();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            if (out) out->push_back('}');
            return;
        }
        // Each object has its own set, so a nested object may reuse a name of the one around it.
        NameSet names;
        std::string name;
        for (;;) {
            member_name(out, names, name);
            value(out, depth + 1);
            blanks();
            // A comma obliges another member: in `{"a":1,}` the loop goes back to member_name,
            // which fails on the brace.
            if (at_ < end_ && *at_ == ',') {
                ++at_;
                if (out) out->push_back(',');
                blanks();
                continue;
            }
            expect('}', "expected ',' or '}' in an object");
            if (out) out->push_back('}');
            return;
        }
    }

    void array(std::string* out, std::size_t depth) {
        check_depth(depth);
        ++at_;
        if (out) out->push_back('[');
        blanks();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            if (out) out->push_back(']');
            return;
        }
        for (;;) {
            value(out, depth + 1);
            blanks();
            // After a comma value() must find something, so `[1,]` fails as an invalid value at
            // the bracket.
            if (at_ < end_ && *at_ == ',') {
                ++at_;
                if (out) out->push_back(',');
                continue;
            }
            expect(']', "expected ',' or ']' in an array");
            if (out) out->push_back(']');
            return;
        }
    }

    void literal(std::string* out, std::string_view word) {
        // The length is tested first so that memcmp does not read past the end. What follows the
        // word is left to the caller: in `truex` the x fails there.
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
            fail("invalid literal");
        }
        at_ += word.size();
        if (out) out->append(word);
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
    void number(std::string* out) {
        const char* start = at_;
        const char* s = at_;
        auto digits = [&] {
            const char* first = s;
            while (s < end_ && is_digit(*s)) ++s;
            if (s == first) fail_at(s, "invalid number");
        };
        if (s < end_ && *s == '-') ++s;
        // Nothing may follow a leading zero but a fraction or an exponent. `012` ends as a number
        // after the 0, and the caller then fails on the 1.
        if (s < end_ && *s == '0') {
            ++s;
        } else {
            if (s == end_ || !is_digit(*s)) fail_at(start, "invalid value");
            digits();
        }
        if (s < end_ && *s == '.') {
            ++s;
            digits();
        }
        if (s < end_ && (*s == 'e' || *s == 'E')) {
            ++s;
            if (s < end_ && (*s == '+' || *s == '-')) ++s;
            digits();
        }
        at_ = s;
        // The spelling is copied, so 1.50 and 1e2 are not normalised and no precision is lost to a
        // double.
        if (out) out->append(start, s);
    }

    // Checks the escape at `s` (a backslash); answers the byte after it.
    const char* escape(const char* s) const {
        if (end_ - s < 2) fail_at(s, "unterminated string");
        switch (s[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return s + 2;
        case 'u': break;
        default: fail_at(s, "invalid escape in a string");
        }
        // Surrogates are accepted only as a high one directly followed by an escaped low one, 12
        // bytes in all. A lone half has no UTF-8 form, and decode_string relies on this check when
        // it joins the two.
        int unit = code_unit(s);
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail_at(s, "a low surrogate without a high one");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - s < 12 || s[6] != '\\' || s[7] != 'u') fail_at(s, "a high surrogate without a low one");
            int low = code_unit(s + 6);
            if (low < 0xDC00 || low > 0xDFFF) fail_at(s, "a high surrogate without a low one");
            return s + 12;
        }
        return s + 6;
    }

    // The four hex digits of the \u escape at `s`.
    int code_unit(const char* s) const {
        // Ensures that the backslash, the u and four digits lie within the text before they are
        // read.
        if (end_ - s < 6) fail_at(s, "unterminated string");
        int unit = 0;
        for (int i = 2; i < 6; ++i) {
            int digit = hex_value(s[i]);
            if (digit < 0) fail_at(s, "invalid \\u escape in a string");
            unit = unit * 16 + digit;
        }
        return unit;
    }

    static int unit_at(std::string_view body, std::size_t i) {
        int unit = 0;
        // Has no check of its own: hex_value would answer -1 for a bad digit, so escape() must
        // have passed over this body first.
        for (std::size_t k = i + 2; k < i + 6; ++k) unit = unit * 16 + hex_value(body[k]);
        return unit;
    }

    // The text of a string body that was checked already.
    static std::string decode_string(std::string_view body) {
        std::string text;
        // Enough room for any result, as decoding never lengthens a text: a 6-byte escape gives at
        // most 3 bytes of UTF-8, and a 12-byte pair gives 4.
        text.reserve(body.size());
        for (std::size_t i = 0; i < body.size();) {
            if (body[i] != '\\') {
                text.push_back(body[i++]);
                continue;
            }
            char c = body[i + 1];
            switch (c) {
            case 'b': text.push_back('\b'); i += 2; continue;
            case 'f': text.push_back('\f'); i += 2; continue;
            case 'n': text.push_back('\n'); i += 2; continue;
            case 'r': text.push_back('\r'); i += 2; continue;
            case 't': text.push_back('\t'); i += 2; continue;
            case 'u': break;
            // A quote, a backslash and a slash stand for themselves.
            default: text.push_back(c); i += 2; continue;
            }
            char32_t cp = static_cast<char32_t>(unit_at(body, i));
            i += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                char32_t low = static_cast<char32_t>(unit_at(body, i));
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            append_utf8(text, cp);
        }
        return text;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    std::size_t max_depth_;
};

}  // namespace

JsonText JsonText::read(std::string_view text, std::size_t max_depth) {
    Scanner scan(text.data(), text.data(), text.data() + text.size(), max_depth);
    std::string out;
    // The output is the input minus its blanks, so it fits without growing.
    out.reserve(text.size());
    scan.value(&out, 0);
    scan.blanks();
    // value() stops right after one value, so a second one, as in `1 2`, is caught here. An empty
    // text has already failed in peek.
    if (!scan.at_end()) scan.fail("text after the value");
    return JsonText(std::move(out));
}

JsonText JsonText::of(const Json& value) { return JsonText(to_compact(value)); }

Json JsonText::to_json() const {
    StrictLimits limits;
    limits.max_depth = std::numeric_limits<std::size_t>::max();  // bounded when the text was read
    limits.wide_integers_as_floats = true;
    return parse_strict(text_, limits);
}

std::optional<std::string> json_string_value(const JsonText& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.text();
    Scanner scan(text.data(), text.data(), text.data() + text.size(), 1);
    std::string decoded;
    // string() does not skip blanks and takes the byte at the read position for the opening quote,
    // so is_string must have been tested first.
    scan.string(nullptr, &decoded);
    return decoded;
}

bool json_text_equal(const JsonText& a, const JsonText& b) {
    if (a.text() == b.text()) return true;
    std::optional<Json> left = try_parse_strict(a.text(), {std::numeric_limits<std::size_t>::max()});
    if (!left) return false;
    std::optional<Json> right = try_parse_strict(b.text(), {std::numeric_limits<std::size_t>::max()});
    return right && json_equal(*left, *right);
}

// ---- cursor ------------------------------------------------------------------

struct JsonTextCursor::Frame {
    bool object = false;
    // True until the first member or element has been asked for, which is when no comma is
    // required. This state and the names seen live in the frame because a Scanner lasts for one
    // call only.
    bool first = true;
    NameSet names;
};

JsonTextCursor::JsonTextCursor(std::string_view text, std::size_t max_depth)
    : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

// Defined here because destroying the frames needs the complete Frame type.
JsonTextCursor::~JsonTextCursor() = default;

char JsonTextCursor::peek() {
    Scanner scan(begin_, at_, end_, max_depth_);
    char c = scan.peek();
    at_ = scan.at();
    return c;
}

void JsonTextCursor::enter_object() {
    Scanner scan(begin_, at_, end_, max_depth_);
    if (scan.peek() != '{') scan.fail("expected an object");
    // The number of open frames is the current depth, so the limit counts containers entered step
    // by step and those read whole by take or skip alike.
    scan.check_depth(frames_.size());
    at_ = scan.at() + 1;
    frames_.emplace_back().object = true;
}

void JsonTextCursor::enter_array() {
    Scanner scan(begin_, at_, end_, max_depth_);
    if (scan.peek() != '[') scan.fail("expected an array");
    scan.check_depth(frames_.size());
    at_ = scan.at() + 1;
    frames_.emplace_back().object = false;
}

bool JsonTextCursor::next_member(std::string& name) {
    // Needs an open object: there is no frame to refer to otherwise. The reference dies with
    // pop_back, so the closing branch returns without touching it again.
    Frame& frame = frames_.back();
    Scanner scan(begin_, at_, end_, max_depth_);
    scan.blanks();
    if (!scan.at_end() && *scan.at() == '}') {
        at_ = scan.at() + 1;
        frames_.pop_back();
        return false;
    }
    if (!frame.first) scan.expect(',', "expected ',' or '}' in an object");
    frame.first = false;
    scan.blanks();
    // Blanks are skipped before this so that `start` is on the opening quote and name_text_ begins
    // there.
    const char* start = scan.at();
    scan.member_name(nullptr, frame.names, name);
    // A view into the source text with the name's escapes as written, unlike `name`, which is
    // decoded.
    name_text_ = std::string_view(start, scan.at() - start);
    // Up to the closing quote: the colon and blanks came after.
    name_text_ = name_text_.substr(0, name_text_.rfind('"') + 1);
    at_ = scan.at();
    return true;
}

bool JsonTextCursor::next_element() {
    Frame& frame = frames_.back();
    Scanner scan(begin_, at_, end_, max_depth_);
    scan.blanks();
    if (!scan.at_end() && *scan.at() == ']') {
        at_ = scan.at() + 1;
        frames_.pop_back();
        return false;
    }
    // The comma is consumed before anything is known about what follows. In `[1,]` the second call
    // therefore answers true, and taking the value fails at the bracket. The caller must consume
    // each announced value before asking again.
    if (!frame.first) scan.expect(',', "expected ',' or ']' in an array");
    frame.first = false;
    at_ = scan.at();
    return true;
}

JsonText JsonTextCursor::take() {
    Scanner scan(begin_, at_, end_, max_depth_);
    std::string out;
    // at_ is stored only after the value was read, so a syntax error thrown here leaves the cursor
    // where it was.
    scan.value(&out, frames_.size());
    at_ = scan.at();
    return JsonText(std::move(out));
}

void JsonTextCursor::skip() {
    Scanner scan(begin_, at_, end_, max_depth_);
    scan.value(nullptr, frames_.size());
    at_ = scan.at();
}

void JsonTextCursor::finish() {
    Scanner scan(begin_, at_, end_, max_depth_);
    scan.blanks();
    // Tested first, so that an unclosed container is reported as such whether or not more text
    // follows.
    if (!frames_.empty()) scan.fail("the text ends inside a value");
    if (!scan.at_end()) scan.fail("text after the value");
    at_ = scan.at();
}

// ---- object members ------------------------------------------------------------

std::optional<JsonObjectText> JsonObjectText::of(const JsonText& value) {
    if (!value.is_object()) return std::nullopt;
    JsonObjectText object;
    JsonTextCursor cursor(value.text(), std::numeric_limits<std::size_t>::max());
    cursor.enter_object();
    std::string name;
    while (cursor.next_member(name)) {
        std::string name_text(cursor.name_text());
        // The index entry is made before `name` is moved from, and size() is the position the
        // member is about to take. next_member fills `name` afresh on the next round.
        object.index_.emplace(name, object.members_.size());
        object.members_.push_back(Member{std::move(name), std::move(name_text), cursor.take()});
    }
    return object;
}

const JsonText* JsonObjectText::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    // The pointer refers to the stored member itself, so a later set of the same name changes the
    // value it points to.
    return it == index_.end() ? nullptr : &members_[it->second].value;
}

std::optional<std::string> JsonObjectText::string_member(std::string_view name) const {
    const JsonText* value = find(name);
    // nullopt covers both an absent member and one that is not a string.
    return value ? json_string_value(*value) : std::nullopt;
}

bool JsonObjectText::erase(std::string_view name) {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return false;
    // The member is only marked, not removed: removing it would shift the later ones and make
    // their positions in index_ wrong. text() skips it, and setting the name again appends a new
    // member at the end.
    members_[it->second].present = false;
    index_.erase(it);
    return true;
}

void JsonObjectText::set(std::string_view name, JsonText value) {
    auto it = index_.find(std::string(name));
    if (it != index_.end()) {
        // A replaced member keeps its place and the original spelling of its name.
        members_[it->second].value = std::move(value);
        return;
    }
    index_.emplace(std::string(name), members_.size());
    // to_compact supplies the quotes and any escapes the new name needs, so name_text can be
    // written out as it is.
    members_.push_back(Member{std::string(name), to_compact(Json(std::string(name))), std::move(value)});
}

JsonText JsonObjectText::text() const {
    std::size_t size = 2;
    // The 2 is for the colon and the comma. The sum is an upper bound, as it also counts erased
    // members and a comma too many: `{"a":1}` reserves 2 + 3 + 1 + 2 = 8 for 7 characters.
    for (const auto& member : members_) size += member.name_text.size() + member.value.text().size() + 2;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    bool first = true;
    for (const auto& member : members_) {
        if (!member.present) continue;
        if (!first) out.push_back(',');
        first = false;
        out += member.name_text;
        out.push_back(':');
        out += member.value.text();
    }
    out.push_back('}');
    return JsonText(std::move(out));
}

}  // namespace zolvet
