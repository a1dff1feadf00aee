#include "core/call_request.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/json_string.h"

namespace zolvet {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Levels around a value of the call's object, and around one argument
// (the call's object and "args"), counted against the reader's depth limit.
constexpr std::size_t kMemberLevels = 1;
constexpr std::size_t kArgumentLevels = 2;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
    while (i < t.size() && is_blank(t[i])) ++i;
    return i;
}

// A string at the top of the arguments, decoded as the arguments were split.
struct DecodedArg {
    std::string text;
    std::optional<std::string> fault;  // why it cannot be read; `text` is then empty
};

std::size_t string_end_decoding(std::string_view t, std::size_t i, std::optional<DecodedArg>& decoded,
                                std::size_t& room_left);

// One past the value starting at t[i], or npos. Finds only where the value
// ends (brackets counted, strings skipped); the reader checks the rest.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return npos;
    if (t[i] == '"') return json_string_end(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = json_string_end(t, i);
                if (i == npos) return npos;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return npos;
    }
    std::size_t j = i;
    while (j < t.size() && !is_blank(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']') ++j;
    return j == i ? npos : j;
}

// The members of the object starting at t[i], values unread; `end` is set
// one past its closing brace. When `nested_key` names a member whose value
// is an object, that object is split in the same pass into `nested` (left
// empty when it cannot be split, and its extent is then found as any
// value's is): a long argument is searched for its end once, not once for
// the call and again for its arguments. With `decoded`, each member's long
// string value is decoded in the pass that finds its end (one entry per
// member, empty for the rest); `nested_decoded` takes those of `nested`.
std::optional<std::vector<RawMember>> split_object_at(std::string_view t, std::size_t i, std::size_t& end,
                                                      std::string_view nested_key = {},
                                                      std::optional<std::vector<RawMember>>* nested = nullptr,
                                                      std::vector<std::optional<DecodedArg>>* nested_decoded = nullptr,
                                                      std::vector<std::optional<DecodedArg>>* decoded = nullptr) {
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    std::vector<RawMember> members;
    // What the long strings' rooms may add up to: the text's length.
    std::size_t room_left = t.size();
    i = skip_blanks(t, i + 1);
    if (i < t.size() && t[i] == '}') {
        end = i + 1;
        return members;
    }
    while (true) {
        if (i >= t.size() || t[i] != '"') return std::nullopt;
        const std::size_t key_end = json_string_end(t, i);
        if (key_end == npos) return std::nullopt;
        std::optional<Json> key = try_parse_strict(t.substr(i, key_end - i));
        if (!key || !key->is_string()) return std::nullopt;
        i = skip_blanks(t, key_end);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = skip_blanks(t, i + 1);
        std::size_t value_stop = npos;
        if (nested && !*nested && i < t.size() && t[i] == '{' && key->get_ref<const std::string&>() == nested_key) {
            if (nested_decoded) nested_decoded->clear();
            *nested = split_object_at(t, i, value_stop, {}, nullptr, nullptr, nested_decoded);
            if (!*nested) {
                value_stop = npos;
                if (nested_decoded) nested_decoded->clear();
            }
        }
        if (decoded) {
            decoded->emplace_back();
            if (i < t.size() && t[i] == '"') value_stop = string_end_decoding(t, i, decoded->back(), room_left);
        }
        if (value_stop == npos) value_stop = value_end(t, i);
        if (value_stop == npos) return std::nullopt;
        members.push_back({key->get<std::string>(), t.substr(i, value_stop - i)});
        i = skip_blanks(t, value_stop);
        if (i < t.size() && t[i] == ',') {
            i = skip_blanks(t, i + 1);
            continue;
        }
        if (i < t.size() && t[i] == '}') break;
        return std::nullopt;
    }
    end = i + 1;
    return members;
}

// The members of an object text with nothing after it, values unread.
std::optional<std::vector<RawMember>> split_object(std::string_view t, std::string_view nested_key = {},
                                                   std::optional<std::vector<RawMember>>* nested = nullptr,
                                                   std::vector<std::optional<DecodedArg>>* nested_decoded = nullptr) {
    std::size_t end = 0;
    std::optional<std::vector<RawMember>> members =
        split_object_at(t, skip_blanks(t, 0), end, nested_key, nested, nested_decoded);
    if (!members || skip_blanks(t, end) != t.size()) return std::nullopt;
    return members;
}

// Decodes a string token (quotes included, as json_string_end delimits it) into
// `out`, sized once up front.
void decode_string_token(std::string_view token, std::string& out) {
    out.reserve(token.size());
    decode_json_string_body(token.substr(1, token.size() - 2), out);
}

// A long string's room is new memory, whose every page faults once as the
// decoding first writes it, at much the cost of the decoding itself. While
// the decoding fills the front half, a helper thread makes the back half's
// pages present, so the two halves fault side by side. Joined before the
// room can go away.
class PresentAhead {
public:
    PresentAhead(char* p, std::size_t n) {
        constexpr std::size_t kWorthIt = 8 << 20;
        if (n < kWorthIt) return;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto base = reinterpret_cast<std::uintptr_t>(p);
        for (std::size_t k = 1; k < kParts; ++k) {
            const auto from = (base + n / kParts * k) / page * page;
            const auto upto = (k + 1 == kParts ? base + n : base + n / kParts * (k + 1)) / page * page;
            try {
                helpers_[k] = std::thread([from, upto] {
                    (void)::madvise(reinterpret_cast<void*>(from), upto - from, MADV_POPULATE_WRITE);
                });
            } catch (const std::system_error&) {
                // No thread to be had: the decoding faults those pages in itself.
            }
        }
    }
    ~PresentAhead() {
        for (std::thread& helper : helpers_) {
            if (helper.joinable()) helper.join();
        }
    }
    PresentAhead(const PresentAhead&) = delete;
    PresentAhead& operator=(const PresentAhead&) = delete;

private:
    static constexpr std::size_t kParts = 4;
    std::thread helpers_[kParts];
};

// One past the closing quote of the string starting at t[i], or npos, as
// json_string_end finds it. A long string (no closing quote near its start) is
// decoded into `decoded` by the pass that finds its end, so its text is read
// from memory once rather than once to find the end and again to decode it.
// Its string is given the text up to its last quote as room, as its length
// is not known yet; when it turns out to need far less, the rest is given
// back. That room (reserved, made present, wiped when freed) costs the rest
// of the text, so the rooms given are counted off `room_left`: once it is
// spent, a long string is found first and then decoded into a room of its
// size, and many long strings in one text cost time in proportion to its
// length, not to the square of their number.
std::size_t string_end_decoding(std::string_view t, std::size_t i, std::optional<DecodedArg>& decoded,
                                std::size_t& room_left) {
    constexpr std::size_t kShort = 64 * 1024;
    const std::size_t near = std::min(t.size(), i + 1 + kShort);
    if (const std::size_t end = json_string_end(t.substr(0, near), i); end != npos || near == t.size()) return end;
    // The string ends at the text's last quote at the latest, and a long
    // argument is most often the last thing in its line.
    const auto* last = static_cast<const char*>(::memrchr(t.data() + i + 1, '"', t.size() - i - 1));
    if (!last) return npos;
    const std::string_view body = t.substr(i + 1, static_cast<std::size_t>(last - t.data()) - i);
    if (body.size() > room_left) return json_string_end(t, i);
    room_left -= body.size();
    DecodedArg arg;
    try {
        arg.text.reserve(body.size());
        std::size_t quote = 0;
        {
            // The decoding never outgrows the room, so the room stays where
            // the helpers work until they are done.
            PresentAhead ahead(arg.text.data(), arg.text.capacity());
            quote = decode_json_string_body(body, arg.text);
        }
        if (quote == body.size()) return npos;  // the last quote was escaped
        if (arg.text.capacity() / 2 > arg.text.size()) {
            // Moved into a string of its size; the room it leaves is wiped.
            std::string fitted(arg.text);
            OPENSSL_cleanse(arg.text.data(), arg.text.size());
            arg.text = std::move(fitted);
        }
        decoded = std::move(arg);
        return i + 1 + quote + 1;
    } catch (const JsonParseError& e) {
        decoded = DecodedArg{{}, e.what()};
        return json_string_end(t, i);
    }
}

// The member's value, or nullopt when it cannot be read; the caller answers
// for that in its own words.
std::optional<Json> read_member(const RawMember& m) {
    try {
        return parse_request_json(m.value, kMemberLevels).value;
    } catch (const JsonParseError&) {
        return std::nullopt;
    }
}

std::string duplicate_field(std::string_view member) { return fmt::format("duplicate field `{}`", member); }

// `split` holds the members of `text` when the call's own split found them,
// and `decoded` what that split decoded of them.
void read_args(std::string_view text, std::optional<std::vector<RawMember>> split,
               std::vector<std::optional<DecodedArg>> decoded, CallRequest& call) {
    auto fail = [&](std::optional<std::string_view> key, std::string_view why) {
        call.fault = key ? fmt::format("invalid args `{}` for command `{}`: {}", *key, call.name, why)
                         : fmt::format("invalid args for command `{}`: {}", call.name, why);
    };
    if (!split || decoded.size() != split->size()) decoded.clear();
    std::optional<std::vector<RawMember>> members = split ? std::move(split) : split_object(text);
    if (!members) {
        // Not an object, or not one that can be split: read whole.
        try {
            RequestJson read = parse_request_json(text, kMemberLevels);
            if (read.duplicate) return fail(std::nullopt, duplicate_field(*read.duplicate));
            call.args = std::move(read.value);
        } catch (const JsonParseError& e) {
            fail(std::nullopt, e.what());
        }
        return;
    }
    // Members are appended without a search and repeats found in a key set:
    // the key-ordered object looks through every member on each lookup,
    // which makes a wide object cost the square of its width.
    Json args = Json::object();
    auto& slots = static_cast<Json::object_t::Container&>(args.get_ref<Json::object_t&>());
    slots.reserve(members->size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(members->size());
    for (std::size_t k = 0; k < members->size(); ++k) {
        const RawMember& m = (*members)[k];
        if (!seen.insert(m.key).second) return fail(m.key, duplicate_field(m.key));
        if (k < decoded.size() && decoded[k]) {
            if (decoded[k]->fault) return fail(m.key, *decoded[k]->fault);
            slots.emplace_back(m.key, std::move(decoded[k]->text));
            continue;
        }
        try {
            if (m.value.front() == '"') {
                // Decoded in place: the string in `args` is the only copy.
                Json value = std::string();
                decode_string_token(m.value, value.get_ref<std::string&>());
                slots.emplace_back(m.key, std::move(value));
                continue;
            }
            RequestJson read = parse_request_json(m.value, kArgumentLevels);
            if (read.duplicate) return fail(m.key, duplicate_field(*read.duplicate));
            slots.emplace_back(m.key, std::move(read.value));
        } catch (const JsonParseError& e) {
            return fail(m.key, e.what());
        }
    }
    call.args = std::move(args);
}

}  // namespace

const RawMember* CallRequest::member(std::string_view key) const {
    for (const RawMember& m : members) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

std::optional<CallRequest> read_call_request(std::string_view text) {
    std::optional<std::vector<RawMember>> arg_members;
    std::vector<std::optional<DecodedArg>> arg_strings;
    std::optional<std::vector<RawMember>> members = split_object(text, "args", &arg_members, &arg_strings);
    if (!members) return std::nullopt;
    CallRequest call;
    call.members = std::move(*members);
    // The id first: every later fault is answered under it. An id that does
    // not read leaves no id to answer under: the line is not a call.
    if (const RawMember* id = call.member("id")) {
        std::optional<Json> read = read_member(*id);
        if (!read) return std::nullopt;
        call.id = std::move(*read);
    }
    // The split only found where each value ends; a member nothing else
    // reads is read here, so a line that is not JSON ("zz":nul, "zz":1x, a
    // string that is not UTF-8) never runs. "cmd" and "args" are read below
    // and answer their own faults under the id.
    const RawMember* const read_below[] = {call.member("id"), call.member("cmd"), call.member("args")};
    for (const RawMember& m : call.members) {
        if (std::find(std::begin(read_below), std::end(read_below), &m) != std::end(read_below)) continue;
        if (!read_member(m)) return std::nullopt;
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(call.members.size());
    for (const RawMember& m : call.members) {
        if (!seen.insert(m.key).second) {
            call.fault = fmt::format("invalid call: {}", duplicate_field(m.key));
            return call;
        }
    }
    if (const RawMember* cmd = call.member("cmd")) {
        std::optional<Json> name = read_member(*cmd);
        if (!name || !name->is_string()) {
            call.fault = "invalid call: `cmd` is not a string";
            return call;
        }
        call.name = name->get<std::string>();
    }
    if (const RawMember* args = call.member("args")) read_args(args->value, std::move(arg_members), std::move(arg_strings), call);
    return call;
}

}  // namespace zolvet
