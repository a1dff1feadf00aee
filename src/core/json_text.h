// JSON values kept as their text. A value that a peer sends and that is
// stored as it came (a synced record's data) is read once by a strict,
// linear scanner and kept as its compact text: the blanks between tokens
// are dropped and every token keeps the bytes it was written with, so a
// number of any size or form (100000000000000000000, 1.0, -0) and a string's
// escapes reach the database unchanged. The scanner keeps the strict
// reader's other rules: one value with blanks around it only, UTF-8 strings
// without control characters, bounded nesting, no key twice in an object, no
// NUL; its errors name a byte offset and never quote the text.
//
// All of it is plain data and functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace zolvet {

class JsonText {
public:
    JsonText() = default;  // null

    // Reads one value; throws JsonParseError. `max_depth` bounds the
    // nesting of arrays and objects, counting the outer one as level 1.
    static JsonText read(std::string_view text, std::size_t max_depth = 128);
    // The compact text of a value built here (to_compact).
    static JsonText of(const Json& value);

    const std::string& text() const { return text_; }

    bool is_null() const { return text_ == "null"; }
    bool is_object() const { return text_.front() == '{'; }
    bool is_string() const { return text_.front() == '"'; }
    bool is_empty_object() const { return text_ == "{}"; }

    // The value as a tree, for members read as values: an integer beyond
    // 64 bits becomes a floating-point value there.
    Json to_json() const;

    bool operator==(const JsonText&) const = default;

private:
    friend class JsonTextCursor;
    friend class JsonObjectText;
    explicit JsonText(std::string text) : text_(std::move(text)) {}

    std::string text_ = "null";
};

// The string a string value stands for, its escapes decoded; nullopt when
// the value is not a string.
std::optional<std::string> json_string_value(const JsonText& value);

// Whether two values are the same JSON: the same text, or equal by
// json_equal when both read as trees with 64-bit integers. A number beyond
// 64 bits only equals the same digits.
bool json_text_equal(const JsonText& a, const JsonText& b);

// Walks a JSON text one member or element at a time, for readers that
// decode some members into typed fields and keep others as text. Same rules
// and errors as JsonText::read; each byte is read once.
//
//   cursor.enter_object();
//   while (cursor.next_member(name)) { ... exactly one of take(), skip(),
//                                      enter_object(), enter_array() ... }
//   cursor.finish();
class JsonTextCursor {
public:
    explicit JsonTextCursor(std::string_view text, std::size_t max_depth = 128);
    ~JsonTextCursor();
    JsonTextCursor(const JsonTextCursor&) = delete;
    JsonTextCursor& operator=(const JsonTextCursor&) = delete;

    // The first byte of the value at the cursor: '{', '[', '"', 't', 'f',
    // 'n', or a number's first byte.
    char peek();

    // Opens the object (array) at the cursor; throws when it is another value.
    void enter_object();
    void enter_array();
    // The next member's name, decoded; the cursor then stands at its value.
    // False at the end of the object, which is then left.
    bool next_member(std::string& name);
    // The cursor then stands at the next element; false at the array's end,
    // which is then left.
    bool next_element();

    // The value at the cursor, read whole.
    JsonText take();
    // The value at the cursor, read and dropped.
    void skip();
    // Only blanks remain after the outer value.
    void finish();

    // The raw text of the name last given by next_member, quotes included.
    std::string_view name_text() const { return name_text_; }

private:
    struct Frame;

    const char* begin_;
    const char* at_;  // the read position
    const char* end_;
    std::size_t max_depth_;
    std::vector<Frame> frames_;  // the objects and arrays entered and not yet left
    std::string_view name_text_;
};

// The members of an object text, edited at the top level: every member keeps
// the text of its name and of its value. Lookups go through an index, so n
// edits of a wide object cost O(n).
class JsonObjectText {
public:
    // nullopt when the value is not an object.
    static std::optional<JsonObjectText> of(const JsonText& value);

    std::size_t size() const { return index_.size(); }

    // The value of member `name`, or nullptr.
    const JsonText* find(std::string_view name) const;
    // The member's string, when it is there and a string.
    std::optional<std::string> string_member(std::string_view name) const;
    // Removes the member; answers whether it was there.
    bool erase(std::string_view name);
    // Replaces the member's value where it stands, or appends the member.
    void set(std::string_view name, JsonText value);

    // Calls fn(name, value) for each member in order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const auto& member : members_) {
            if (member.present) fn(std::string_view(member.name), member.value);
        }
    }

    JsonText text() const;

private:
    struct Member {
        std::string name;
        std::string name_text;  // as written, quotes included
        JsonText value;
        bool present = true;
    };

    std::vector<Member> members_;
    std::unordered_map<std::string, std::size_t> index_;  // name -> position in members_
};

}  // namespace zolvet
