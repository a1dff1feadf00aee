/*
 * Walks a JSON tree recursively and appends its text to one wiping buffer. append_value handles
 * containers and scalars, calling itself one level deeper for each child, and append_string
 * handles keys and string values. A string that is not valid UTF-8 throws from any depth, and the
 * partial text is wiped as the buffer is destroyed.
 */
#include "vault/export/indented_json.h"

#include <openssl/crypto.h>

#include "core/utf8_check.h"

namespace zolvet::vault {
namespace {

void append_string(WipedString& out, const std::string& text) {
    if (!is_valid_utf8(text)) throw JsonWriteError("invalid UTF-8 in string");
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes that stand as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The cast to unsigned matters: with a signed char, bytes from 0x80 up would be negative
        // and be taken for control characters.
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        // Copies the untouched stretch before the escaped byte. For a"b the quote at index 1
        // flushes "a", the escape follows, `run` becomes 2, and the append after the loop adds
        // "b".
        out.append(text.data() + run, i - run);
        std::string escape;  // at most six bytes: kept inside the object
        append_json_escape(escape, byte);
        out.append(escape.data(), escape.size());
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_indent(WipedString& out, std::size_t depth) { out.append(depth * 2, ' '); }

// `depth` is the level of the line the value starts on: children are indented one level more, and
// the closing bracket returns to `depth`. At depth 0, {"a":1} becomes three lines with two blanks
// before "a".
void append_value(WipedString& out, const Json& value, std::size_t depth) {
    switch (value.type()) {
    case Json::value_t::object: {
        if (value.empty()) {
            out.append("{}");
            return;
        }
        out.append("{\n");
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out.append(",\n");
            first = false;
            append_indent(out, depth + 1);
            append_string(out, it.key());
            out.append(": ");
            append_value(out, it.value(), depth + 1);
        }
        out.push_back('\n');
        append_indent(out, depth);
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        if (value.empty()) {
            out.append("[]");
            return;
        }
        out.append("[\n");
        bool first = true;
        for (const Json& element : value) {
            if (!first) out.append(",\n");
            first = false;
            append_indent(out, depth + 1);
            append_value(out, element, depth + 1);
        }
        out.push_back('\n');
        append_indent(out, depth);
        out.push_back(']');
        return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    default: {
        // A number, a boolean or null; numbers may be secrets too (a PIN).
        std::string scalar = value.dump();
        out.append(scalar.data(), scalar.size());
        // dump() returns an ordinary string, which would leave the number in freed memory, so it
        // is cleared once copied.
        OPENSSL_cleanse(scalar.data(), scalar.size());
        return;
    }
    }
}

}  // namespace

WipedString write_indented_json(const Json& value) {
    WipedString out;
    append_value(out, value, 0);
    return out;
}

}  // namespace zolvet::vault
