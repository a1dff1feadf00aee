/*
 * Turns the JSON text of a request into the serialized bytes of a given message type. A scanner
 * goes over the text first: it checks syntax and member names against the descriptors, so that
 * these failures carry a line and column, and finds where the first value starts and ends. Only
 * that slice then goes to protobuf's JSON parser, which fills a dynamic message and so decides
 * whether each value fits its field. The scanner builds no data; its position only moves forward,
 * and every failure is thrown as an Error.
 */
#include <memory>

#include <fmt/format.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "core/error.h"
#include "core/utf8.h"
#include "net/grpc/messages.h"

namespace zolvet::grpc_client {
namespace {

namespace pb = google::protobuf;

// Objects and lists count together: the outermost bracket has depth 1, the 128th is still accepted
// and the 129th throws. This bounds the recursion between value(), object() and list().
constexpr int kMaxDepth = 128;

// What a value is read as: a message whose member names are checked, a map
// whose keys are free, a list of such values, or anything (scalars and the
// well-known types, whose JSON forms are not field lists).
struct Expect {
    // A default Expect is Any, so everything below it is read for syntax only.
    enum class Kind { Any, Message, Map, List } kind = Kind::Any;
    const pb::Descriptor* message = nullptr;        // Message
    const pb::FieldDescriptor* element = nullptr;   // Map: the value field; List: the field
};

// Looks at one element and ignores whether the field is repeated, which is why it also serves list
// elements and map values. Only the exact package google.protobuf is left unchecked.
Expect expect_single(const pb::FieldDescriptor& field) {
    if (field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return {};
    const pb::Descriptor* type = field.message_type();
    if (type->file()->package() == "google.protobuf") return {};
    return {Expect::Kind::Message, type, nullptr};
}

// A map field is also a repeated field in protobuf, so the map test has to come first; otherwise
// its JSON object would be expected to be a list.
Expect expect_field(const pb::FieldDescriptor& field) {
    if (field.is_map()) return {Expect::Kind::Map, nullptr, field.message_type()->map_value()};
    if (field.is_repeated()) return {Expect::Kind::List, nullptr, &field};
    return expect_single(field);
}

// Accepts both spellings of a field, the name in the .proto file and its JSON name: for user_id,
// "user_id" and by default "userId". The comparison is exact, and null means that neither matches.
const pb::FieldDescriptor* find_member(const pb::Descriptor& type, const std::string& name) {
    if (const auto* field = type.FindFieldByName(name)) return field;
    for (int i = 0; i < type.field_count(); ++i) {
        if (type.field(i)->json_name() == name) return type.field(i);
    }
    return nullptr;
}

// Reads one JSON value and checks its member names against the type, with
// positions for every failure (line from 1, column = bytes read on the line).
class Scanner {
public:
    // Keeps only a view, so the text must outlive the scanner.
    explicit Scanner(std::string_view text) : text_(text) {}

    // Reads the first value; answers where it starts and ends.
    std::pair<std::size_t, std::size_t> first_value(const pb::Descriptor& type) {
        skip_blank();
        std::size_t start = pos_;
        start_line_ = line_;
        start_column_ = column_ + 1;
        bool well_known = type.file()->package() == "google.protobuf";
        value(well_known ? Expect{} : Expect{Expect::Kind::Message, &type, nullptr}, 0);
        return {start, pos_};
    }

    std::string start_position() const { return fmt::format(" at line {} column {}", start_line_, start_column_); }

private:
    [[noreturn]] void fail(std::string_view problem) const {
        throw Error(fmt::format("{} at line {} column {}", problem, line_, column_));
    }
    bool at_end() const { return pos_ >= text_.size(); }
    // Needs !at_end(), as does advance(); neither checks the bounds itself.
    char peek() const { return text_[pos_]; }
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        ++pos_;
    }
    void skip_blank() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }

    // Leaves pos_ just behind the value. Only the first byte picks the branch: a scalar where a
    // message is expected passes here and is left to the library's parser.
    void value(const Expect& expect, int depth) {
        skip_blank();
        if (at_end()) fail("EOF while parsing a value");
        char c = peek();
        if (c == '{') return object(expect, depth + 1);
        if (c == '[') return list(expect, depth + 1);
        if (c == '"') {
            string();
            return;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        // Consumed first so that the column names this byte: in [1,x] the failure is at column 4.
        advance();
        fail("expected value");
    }

    void object(const Expect& expect, int depth) {
        advance();  // {
        if (depth > kMaxDepth) fail("recursion limit exceeded");
        skip_blank();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() == '}') return advance();
        while (true) {
            skip_blank();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                fail("key must be a string");
            }
            std::string key = string();
            // Stays Any unless the object is read as a message or a map, so nested names are then
            // not checked either.
            Expect member;
            if (expect.kind == Expect::Kind::Message) {
                const auto* field = find_member(*expect.message, key);
                // The key has been read up to its closing quote, so that is the column reported:
                // for {"ab":1} with no field ab it is column 5.
                if (!field) fail("unrecognized field name '" + key + "'");
                member = expect_field(*field);
            } else if (expect.kind == Expect::Kind::Map) {
                member = expect_single(*expect.element);
            }
            skip_blank();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                fail("expected `:`");
            }
            advance();
            value(member, depth);
            skip_blank();
            if (at_end()) fail("EOF while parsing an object");
            char c = peek();
            advance();
            if (c == '}') return;
            if (c != ',') fail("expected `,` or `}`");
            // Looks past the comma here because the top of the loop would take the brace for a bad
            // key and report "key must be a string".
            skip_blank();
            if (!at_end() && peek() == '}') {
                advance();
                fail("trailing comma");
            }
        }
    }

    void list(const Expect& expect, int depth) {
        advance();  // [
        if (depth > kMaxDepth) fail("recursion limit exceeded");
        // The field in a List is the repeated field itself; expect_single reads it as one of its
        // elements. A list where none was expected has elements that can be anything.
        Expect element = expect.kind == Expect::Kind::List ? expect_single(*expect.element) : Expect{};
        skip_blank();
        if (at_end()) fail("EOF while parsing a list");
        if (peek() == ']') return advance();
        while (true) {
            value(element, depth);
            skip_blank();
            if (at_end()) fail("EOF while parsing a list");
            char c = peek();
            advance();
            if (c == ']') return;
            if (c != ',') fail("expected `,` or `]`");
            skip_blank();
            if (!at_end() && peek() == ']') {
                advance();
                fail("trailing comma");
            }
        }
    }

    // Answers the text as written between the quotes, escapes resolved well
    // enough to compare member names.
    std::string string() {
        advance();  // "
        std::string out;
        while (true) {
            if (at_end()) fail("EOF while parsing a string");
            // Unsigned, because where char is signed the bytes of multi-byte UTF-8 would be
            // negative and be taken for control characters below 0x20.
            auto c = static_cast<unsigned char>(peek());
            advance();
            if (c == '"') return out;
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) fail("EOF while parsing a string");
            char e = peek();
            advance();
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': out += unicode_escape(); break;
                default: fail("invalid escape");
            }
        }
    }

    std::string unicode_escape() {
        auto hex4 = [&] {
            unsigned value = 0;
            for (int i = 0; i < 4; ++i) {
                if (at_end()) fail("EOF while parsing a string");
                char h = peek();
                advance();
                unsigned digit;
                if (h >= '0' && h <= '9') digit = static_cast<unsigned>(h - '0');
                else if (h >= 'a' && h <= 'f') digit = static_cast<unsigned>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') digit = static_cast<unsigned>(h - 'A' + 10);
                else fail("invalid escape");
                value = value * 16 + digit;
            }
            return value;
        };
        unsigned cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Both bytes must be there and be a backslash and a u before the two advances below
            // may run.
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                fail("unexpected end of hex escape");
            advance();
            advance();
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        std::string out;
        append_utf8(out, cp);
        return out;
    }

    // Checks the grammar only; whether the number fits the field is the library's decision.
    void number() {
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (peek() == '-') advance();
        if (!digit()) {
            if (!at_end()) advance();
            fail("invalid number");
        }
        // A leading zero stands alone: in [01] the number ends after the 0, and list() then
        // refuses the 1 as a missing separator.
        if (peek() == '0') {
            advance();
        } else {
            while (digit()) advance();
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (!digit()) fail("invalid number");
            while (digit()) advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (!digit()) fail("invalid number");
            while (digit()) advance();
        }
    }

    // Stops after the last expected letter without looking further; inside an object or list, the
    // caller's check for a separator catches "truex".
    void word(std::string_view expected) {
        for (char c : expected) {
            if (at_end()) fail("EOF while parsing a value");
            char got = peek();
            advance();
            if (got != c) fail("expected ident");
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    std::size_t start_line_ = 1;
    std::size_t start_column_ = 1;
};

}  // namespace

std::string encode_request_json(const pb::Descriptor& type, std::string_view json) {
    Scanner scanner(json);
    auto [start, end] = scanner.first_value(type);
    // Declared before the message because a dynamic message must be destroyed before the factory
    // that made its type.
    pb::DynamicMessageFactory factory(type.file()->pool());
    std::unique_ptr<pb::Message> message(factory.GetPrototype(&type)->New());
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    auto status = pb::util::JsonStringToMessage(std::string(json.substr(start, end - start)), message.get(), options);
    // The scanner has accepted the slice by now, so what fails here is mostly a value that does
    // not suit its field; the position added is the start of the whole value.
    if (!status.ok()) throw Error(std::string(status.message()) + scanner.start_position());
    std::string bytes;
    if (!message->SerializeToString(&bytes)) throw Error("message is missing required fields" + scanner.start_position());
    return bytes;
}

}  // namespace zolvet::grpc_client
