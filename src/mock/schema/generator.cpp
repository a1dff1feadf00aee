#include "mock/schema/generator.h"

#include <array>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/utf8_check.h"
#include "core/uuid.h"
#include "core/white_space.h"
#include "mock/schema/random.h"
#include "mock/schema/unicode_case.h"

namespace zolvet::schema_mock {
namespace {

constexpr std::array<std::string_view, 26> kFirstNames = {
    "Alice", "Bob",    "Carol", "David", "Emma",   "Frank", "Grace",  "Henry",  "Iris",
    "Jack",  "Karen",  "Leo",   "Mia",   "Noah",   "Olivia", "Paul",  "Quinn",  "Rachel",
    "Sam",   "Tara",   "Uma",   "Victor", "Wendy", "Xavier", "Yara",  "Zoe"};
constexpr std::array<std::string_view, 25> kLastNames = {
    "Smith", "Jones",    "Taylor", "Brown", "Wilson", "Davis", "Miller", "Moore",  "Anderson",
    "Jackson", "Martin", "Thompson", "White", "Harris", "Clark", "Lewis", "Walker", "Hall",
    "Allen", "Young",    "King",   "Wright", "Scott", "Green", "Baker"};
constexpr std::array<std::string_view, 18> kCities = {
    "London", "New York",  "Tokyo",     "Paris", "Berlin", "Sydney",    "Toronto", "Dubai",  "Singapore",
    "Seoul",  "Barcelona", "Amsterdam", "Vienna", "Oslo",  "Stockholm", "Prague",  "Lisbon", "Athens"};
constexpr std::array<std::string_view, 24> kWords = {
    "apple",  "breeze", "castle",  "dragon", "eclipse", "forest", "glacier", "harbor",
    "island", "jungle", "kettle",  "lantern", "meadow", "nebula", "ocean",   "phoenix",
    "quest",  "river",  "shadow",  "thunder", "umbrella", "valley", "whisper", "zenith"};

constexpr std::size_t kMaxRefDepth = 8;

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& list) {
    return list[static_cast<std::size_t>(random_int(0, static_cast<std::int64_t>(N) - 1))];
}

std::string random_float_text() {
    std::uniform_real_distribution<double> draw(0.0, 1000.0);
    return fmt::format("{:.2f}", draw(thread_engine()));
}

std::string random_boolean_text() { return random_int(0, 1) == 1 ? "true" : "false"; }

std::string random_full_name() { return fmt::format("{} {}", pick(kFirstNames), pick(kLastNames)); }

std::string random_email() {
    // example.com: the documentation domain RFC 2606 reserves.
    return fmt::format("{}{}@example.com", to_lower_full(pick(kFirstNames)), random_int(1, 998));
}

std::string random_phone() {
    return fmt::format("+1-{}-{}-{}", random_int(200, 998), random_int(100, 998), random_int(1000, 9998));
}

std::string timestamp_text() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return seconds < 0 ? "0" : std::to_string(seconds);
}

std::optional<std::string> template_function(std::string_view name) {
    if (name == "guid" || name == "randomUUID") return random_uuid();
    if (name == "randomInt" || name == "randomInteger") return std::to_string(random_int(0, 999));
    if (name == "randomFloat") return random_float_text();
    if (name == "randomBoolean") return random_boolean_text();
    if (name == "timestamp") return timestamp_text();
    if (name == "randomFirstName") return std::string(pick(kFirstNames));
    if (name == "randomLastName") return std::string(pick(kLastNames));
    if (name == "randomFullName") return random_full_name();
    if (name == "randomEmail") return random_email();
    if (name == "randomUsername") return fmt::format("user_{}", random_int(1000, 99998));
    if (name == "randomPhoneNumber") return random_phone();
    if (name == "randomCity") return std::string(pick(kCities));
    if (name == "randomWord") return std::string(pick(kWords));
    return std::nullopt;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }


// A decimal floating-point text: optional sign, then digits with an optional
// fraction and exponent, or inf, infinity, nan in any case. No blanks.
bool is_float_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string_view rest = s.substr(i);
    if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity") ||
        equals_ignoring_ascii_case(rest, "nan")) {
        return true;
    }
    std::size_t digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

double parse_float_text(const std::string& s) {
    // The C locale, whatever the desktop shell set: the decimal point is ".".
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(s.c_str(), nullptr, c_locale);
}

// A signed 64-bit decimal: optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    // Accumulate as a negative number so that the minimum fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < s.size(); ++i) {
        if (!is_ascii_digit(s[i])) return std::nullopt;
        int digit = s[i] - '0';
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == kMin) return std::nullopt;
    return -value;
}

using SchemaIndex = std::unordered_map<std::string_view, const SchemaItem*>;

// The members an object gets from a node list: each non-empty trimmed name
// once, at its first node's position, generated from its last node.
struct Member {
    std::string_view key;
    const SchemaNode* node;
};

// JSON text of a string the way the JSON writer escapes it (no ASCII-only
// escaping; control characters as \u00xx), appended to `out`.
void append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        out += Json(std::string(text)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        return;
    }
    out.push_back('"');
    std::size_t plain = 0;  // text[plain, i) still to copy
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        append_json_escape(out, c);
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

// The working state of one call. The document is written as compact JSON
// while it is generated, and every value and byte counts against one budget:
// once it is spent nothing more is generated, and the containers open at
// that moment are closed, so a schema whose references and arrays multiply
// costs at most the budget, never memory or time in proportion to what it
// describes. The texts a leaf reads count as well: a long template or enum
// entry that comes out as a short number would otherwise cost its length on
// every one of the values.
class Generation {
public:
    Generation(const SchemasDataset& dataset, const GenerationLimits& limits) : limits_(limits) {
        // The last item with an id wins for references.
        for (const SchemaItem& item : dataset.items) schemas_by_id_[item.id] = &item;
    }

    std::string document(const SchemaItem& item) {
        root(item);
        return std::move(out_);
    }

private:
    bool spent() const {
        return values_ >= limits_.max_values || out_.size() >= limits_.max_bytes || read_ >= limits_.max_bytes;
    }

    void root(const SchemaItem& item) {
        if (item.root_type && *item.root_type == "array") {
            out_.push_back('[');
            for (int i = 0; i < 2 && !item.nodes.empty(); ++i) {
                if (!element(item.nodes, i == 0)) break;
            }
            out_.push_back(']');
            return;
        }
        object(item.nodes);
    }

    // One element of an array built from `nodes`: the bare value of a single
    // node, else an object of them all. False, with nothing written, once the
    // budget is spent.
    bool element(const std::vector<SchemaNode>& nodes, bool first) {
        const std::size_t mark = out_.size();
        if (!first) out_.push_back(',');
        bool written;
        if (nodes.size() == 1) {
            written = value_of(nodes.front());
        } else if ((written = !spent())) {
            ++values_;
            object(nodes);
        }
        if (!written) out_.resize(mark);
        return written;
    }

    void object(const std::vector<SchemaNode>& nodes) {
        out_.push_back('{');
        bool first = true;
        for (const Member& member : members_of(nodes)) {
            const std::size_t mark = out_.size();
            if (!first) out_.push_back(',');
            append_json_string(out_, member.key);
            out_.push_back(':');
            if (!value_of(*member.node)) {
                out_.resize(mark);
                break;
            }
            first = false;
        }
        out_.push_back('}');
    }

    const std::vector<Member>& members_of(const std::vector<SchemaNode>& nodes) {
        auto [cached, inserted] = members_.try_emplace(&nodes);
        if (!inserted) return cached->second;
        std::vector<Member>& members = cached->second;
        std::unordered_map<std::string_view, std::size_t> position;
        for (const SchemaNode& node : nodes) {
            std::string_view key = trim_white_space(node.name ? std::string_view(*node.name) : std::string_view());
            if (key.empty()) continue;
            auto [at, fresh] = position.try_emplace(key, members.size());
            if (fresh) members.push_back({key, &node});
            else members[at->second].node = &node;
        }
        return members;
    }

    // Writes the node's value; false, with nothing written, when the budget
    // does not allow it.
    bool value_of(const SchemaNode& node) {
        if (spent()) return false;
        ++values_;
        std::string_view type = node.type ? std::string_view(*node.type) : std::string_view("string");
        if (type == "object") {
            object(node.children);
        } else if (type == "array") {
            array(node);
        } else if (type == "ref") {
            reference(node);
        } else if (type == "null") {
            out_ += "null";
        } else {
            return leaf(type, node);
        }
        return true;
    }

    void array(const SchemaNode& node) {
        std::uint64_t count = node.min_items.value_or(2);
        if (node.max_items && *node.max_items > count) {
            count = static_cast<std::uint64_t>(random_int(static_cast<std::int64_t>(count), *node.max_items));
        }
        count = std::min<std::uint64_t>(count, limits_.max_array_items);
        out_.push_back('[');
        for (std::uint64_t i = 0; i < count && !node.children.empty(); ++i) {
            if (!element(node.children, i == 0)) break;
        }
        out_.push_back(']');
    }

    void reference(const SchemaNode& node) {
        const SchemaItem* item = nullptr;
        if (node.ref_schema_id && !node.ref_schema_id->empty()) {
            const std::string& id = *node.ref_schema_id;
            auto it = schemas_by_id_.find(id);
            if (ref_stack_.count(id) == 0 && ref_stack_.size() < kMaxRefDepth && it != schemas_by_id_.end()) {
                item = it->second;
            }
        }
        if (!item) {
            out_ += "null";
            return;
        }
        ref_stack_.insert(item->id);
        root(*item);
        ref_stack_.erase(item->id);
    }

    bool leaf(std::string_view type, const SchemaNode& node) {
        const std::size_t mark = out_.size();
        if (const std::string* fixed = fixed_text(type, node)) {
            out_ += *fixed;
        } else {
            append_value(leaf_value(type, node));
        }
        if (out_.size() > limits_.max_bytes) {
            out_.resize(mark);
            return false;
        }
        return true;
    }

    // The JSON text of a leaf whose value holds no placeholder: the same
    // every time, so it is judged and written once per document and then
    // copied. Each use still counts the schema's text as read, as a leaf
    // that reads it each time does: a long text that comes out short (a
    // number too long for its type becomes 0) must not be free.
    const std::string* fixed_text(std::string_view type, const SchemaNode& node) {
        if (!node.enum_values.empty() || !node.value) return nullptr;
        auto [cached, inserted] = fixed_texts_.try_emplace(&node);
        FixedText& entry = cached->second;
        if (inserted) {
            std::string_view fixed = trim_white_space(*node.value);
            entry.fixed = !fixed.empty() && fixed.find("{{") == std::string_view::npos;
            if (entry.fixed) {
                std::swap(out_, entry.json);
                append_value(coerce_to_type(type, fixed));
                std::swap(out_, entry.json);
            }
        }
        if (!entry.fixed) return nullptr;
        read_ += node.value->size();
        return &entry.json;
    }

    void append_value(const Json& value) {
        if (value.is_string()) {
            append_json_string(out_, value.get_ref<const std::string&>());
        } else if (value.is_number_integer()) {
            out_ += fmt::format_int(value.get<std::int64_t>()).str();
        } else if (value.is_boolean()) {
            out_ += value.get<bool>() ? "true" : "false";
        } else {
            out_ += value.dump();  // null and floating-point numbers, as the JSON writer spells them
        }
    }

    Json leaf_value(std::string_view type, const SchemaNode& node) {
        if (!node.enum_values.empty()) {
            const auto& entry = node.enum_values[static_cast<std::size_t>(
                random_int(0, static_cast<std::int64_t>(node.enum_values.size()) - 1))];
            read_ += entry.size();
            return coerce_to_type(type, entry);
        }
        std::string_view fixed = trim_white_space(node.value ? std::string_view(*node.value) : std::string_view());
        if (!fixed.empty()) {
            read_ += fixed.size();
            std::string expanded = expand_templates(fixed);
            if (expanded.find("{{") == std::string::npos) return coerce_to_type(type, expanded);
        }
        return coerce_to_type(type, default_value(type, node));
    }

    std::string default_value(std::string_view type, const SchemaNode& node) {
        read_ += node.name ? node.name->size() : 0;
        std::string lname = to_lower_full(node.name ? std::string_view(*node.name) : std::string_view());
        auto contains = [&](std::string_view part) { return lname.find(part) != std::string::npos; };
        if (type == "integer") {
            return std::to_string(contains("id") ? random_int(1, 9999) : random_int(0, 998));
        }
        if (type == "boolean") return random_boolean_text();
        if (type == "number") return random_float_text();
        if (contains("email")) return random_email();
        if (contains("name")) return random_full_name();
        if (contains("phone")) return random_phone();
        if (contains("city")) return std::string(pick(kCities));
        if (lname.size() >= 2 && lname.compare(lname.size() - 2, 2, "id") == 0) return random_uuid();
        return std::string(pick(kWords));
    }

    SchemaIndex schemas_by_id_;
    std::set<std::string, std::less<>> ref_stack_;
    std::unordered_map<const std::vector<SchemaNode>*, std::vector<Member>> members_;
    struct FixedText {
        bool fixed = false;  // false: the value is empty or holds a placeholder
        std::string json;
    };
    std::unordered_map<const SchemaNode*, FixedText> fixed_texts_;
    const GenerationLimits limits_;
    std::size_t values_ = 0;  // values generated so far in this document
    std::size_t read_ = 0;    // bytes of the schema's texts read for leaves so far
    std::string out_;         // the document so far, compact JSON
};

std::string write_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string schema_mock_body(std::string_view schema_id, const SchemasDataset& dataset,
                             const GenerationLimits& limits) {
    const SchemaItem* found = nullptr;
    for (const SchemaItem& item : dataset.items) {
        if (item.id == schema_id) {
            found = &item;
            break;
        }
    }
    if (!found) {
        try {
            return write_compact(Json{{"error", fmt::format("Schema not found: {}", schema_id)}});
        } catch (const std::exception&) {
            return R"({"error":"Schema not found"})";
        }
    }
    Generation generation(dataset, limits);
    return generation.document(*found);
}

std::string expand_templates(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            return out;
        }
        std::string_view name = trim_white_space(text.substr(open + 2, close - open - 2));
        while (!name.empty() && name.front() == '$') name.remove_prefix(1);
        if (auto result = template_function(name)) out.append(*result);
        else out.append(text.substr(open, close + 2 - open));
        pos = close + 2;
    }
}

Json coerce_to_type(std::string_view type, std::string_view text) {
    if (type == "number") {
        if (!is_float_text(text)) return 0.0;
        double value = parse_float_text(std::string(text));
        if (std::isinf(value) || std::isnan(value)) return 0;
        return value;
    }
    if (type == "integer") return parse_i64(text).value_or(0);
    if (type == "boolean") {
        std::string lower = to_lower_full(text);
        return lower == "true" || lower == "1" || lower == "yes";
    }
    if (type == "null") return nullptr;
    return std::string(text);
}

std::string random_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word = thread_engine()();
        for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    return format_uuid(bytes);
}

}  // namespace zolvet::schema_mock
