/*
 * Renders a Json tree as text in one recursive walk, write_value, which appends to the caller's
 * buffer as it goes and leaves what is already there in front. Its Sorted flag is fixed by the
 * public entry point and handed down through each recursive call, so member order is the one
 * difference between the canonical and the compact form. Scalars go to write_string, write_integer
 * and write_double, which both forms share. The two functions returning std::string start from an
 * empty buffer and call the templates.
 */
#include "core/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace zolvet {
namespace {

template <class Out>
void put(Out& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

template <class Out>
void write_string(std::string_view s, Out& out) {
    // Bytes that need no escape are not copied one by one: `run` marks where the pending stretch
    // begins, and it is flushed when an escape interrupts it. For `a"b`, the quote at index 1
    // flushes `a`, writes `\"` and sets run to 2.
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        put(out, s.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': put(out, "\\\""); break;
        case '\\': put(out, "\\\\"); break;
        case '\b': put(out, "\\b"); break;
        case '\t': put(out, "\\t"); break;
        case '\n': put(out, "\\n"); break;
        case '\f': put(out, "\\f"); break;
        case '\r': put(out, "\\r"); break;
        default: {
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            put(out, std::string_view(esc, sizeof esc));
        }
        }
    }
    // When the last byte was escaped, run equals s.size(), for which substr still answers an empty
    // view.
    put(out, s.substr(run));
    out.push_back('"');
}

// The shortest round-trip digits from to_chars, laid out as plain decimal
// while the number has at most 16 integer digits and no more than four
// leading zeros after the point, otherwise with an exponent.
template <class Out>
void write_double(double d, Out& out) {
    if (!std::isfinite(d)) {
        put(out, "null");
        return;
    }
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back to the same
    // double, such as `1.25e+01` for 12.5. The code below takes only the digits and the exponent
    // from it and does its own layout.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars does not accept a leading '+', which to_chars writes for exponents of zero and
    // above.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
    // 100.0 arrives as `1e+02`: digits "1", kk = 3, k = 2, so two zeros and ".0" follow. Zero has
    // digits "0", kk = 1 and k = 0 and becomes 0.0; the sign of a negative zero was already
    // written.
    const int k = kk - length;  // value = digits * 10^k
    if (k >= 0 && kk <= 16) {
        put(out, digits);
        for (int i = 0; i < k; ++i) out.push_back('0');
        put(out, ".0");
    } else if (kk > 0 && kk <= 16) {
        put(out, std::string_view(digits).substr(0, static_cast<std::size_t>(kk)));
        out.push_back('.');
        put(out, std::string_view(digits).substr(static_cast<std::size_t>(kk)));
    } else if (kk > -5 && kk <= 0) {
        put(out, "0.");
        for (int i = 0; i < -kk; ++i) out.push_back('0');
        put(out, digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            put(out, std::string_view(digits).substr(1));
        }
        out.push_back('e');
        char ebuf[16];
        auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, kk - 1);
        put(out, std::string_view(ebuf, static_cast<std::size_t>(er.ptr - ebuf)));
    }
}

template <class Int, class Out>
void write_integer(Int v, Out& out) {
    // The longest 64-bit values, signed or unsigned, take 20 characters.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    put(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

bool key_less(const std::string* a, const std::string* b) {
    std::size_t n = std::min(a->size(), b->size());
    // With an empty key n is 0 and the lengths decide, so the empty key sorts first; "a" likewise
    // comes before "ab".
    int c = n ? std::memcmp(a->data(), b->data(), n) : 0;  // memcmp compares as unsigned bytes
    return c < 0 || (c == 0 && a->size() < b->size());
}

template <bool Sorted, class Out>
void write_value(const Json& v, Out& out) {
    switch (v.type()) {
    case Json::value_t::null: put(out, "null"); return;
    case Json::value_t::boolean: put(out, v.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer: write_integer(v.get<std::int64_t>(), out); return;
    // Kept apart from the signed case so that values above the int64_t maximum are written in
    // full.
    case Json::value_t::number_unsigned: write_integer(v.get<std::uint64_t>(), out); return;
    case Json::value_t::number_float: write_double(v.get<double>(), out); return;
    case Json::value_t::string: write_string(v.get_ref<const std::string&>(), out); return;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first) out.push_back(',');
            first = false;
            write_value<Sorted>(element, out);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::object: {
        out.push_back('{');
        if constexpr (Sorted) {
            // Pointers to the keys and values inside v are sorted, so no subtree is copied and v
            // itself keeps its order.
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
            bool first = true;
            for (const auto& [key, value] : members) {
                if (!first) out.push_back(',');
                first = false;
                write_string(*key, out);
                out.push_back(':');
                write_value<Sorted>(*value, out);
            }
        } else {
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                write_string(it.key(), out);
                out.push_back(':');
                write_value<Sorted>(it.value(), out);
            }
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        // Never produced by our readers; written as null rather than failing.
        put(out, "null");
        return;
    }
}

}  // namespace

template <class Out>
void write_canonical_json(const Json& value, Out& out) {
    write_value<true>(value, out);
}

template <class Out>
void write_compact_json(const Json& value, Out& out) {
    write_value<false>(value, out);
}

std::string canonical_json(const Json& value) {
    std::string out;
    write_canonical_json(value, out);
    return out;
}

std::string compact_json(const Json& value) {
    std::string out;
    write_compact_json(value, out);
    return out;
}

// The template bodies are visible only here, so each buffer type needs its instantiation in this
// list, matched by the extern declarations in the header.
template void write_canonical_json(const Json&, std::string&);
template void write_canonical_json(const Json&, SecretText&);
template void write_compact_json(const Json&, std::string&);
template void write_compact_json(const Json&, SecretText&);

}  // namespace zolvet
