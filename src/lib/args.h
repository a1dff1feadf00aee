// Decoding of command arguments into typed values. A failure is a
// DecodeFailure carrying the JSON reader's description ("invalid type: null,
// expected a string"); the command glue wraps it into the full
// "invalid args `<key>` for command `<name>`: ..." text.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/wiping_allocator.h"

namespace zolvet::lib {

class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void invalid_type(const Json& v, std::string_view expected) {
    throw DecodeFailure(fmt::format("invalid type: {}, expected {}", describe_json_kind(v), expected));
}

// Specialise ArgDecoder<T> (static T decode(const Json&)) for a record type.
template <class T, class = void>
struct ArgDecoder;

template <>
struct ArgDecoder<Json> {
    static Json decode(const Json& v) { return v; }
};

template <>
struct ArgDecoder<std::string> {
    static std::string decode(const Json& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        return v.get<std::string>();
    }
};

// A passphrase, recovery phrase or key: copied once into a buffer that is
// wiped when freed. The invocation then wipes the string it came from
// (kWipesSource), so the call holds no other copy.
template <>
struct ArgDecoder<SecretText> {
    static SecretText decode(const Json& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        const std::string& text = v.get_ref<const std::string&>();
        return SecretText(text.begin(), text.end());
    }
};

template <class T>
inline constexpr bool kWipesSource = false;
template <>
inline constexpr bool kWipesSource<SecretText> = true;

// Overwrites a JSON string's whole buffer with zeros and empties it.
inline void wipe_json_string(Json& v) {
    if (!v.is_string()) return;
    std::string& text = v.get_ref<std::string&>();
    text.resize(text.capacity());  // within the buffer: no new allocation
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

template <>
struct ArgDecoder<bool> {
    static bool decode(const Json& v) {
        if (!v.is_boolean()) invalid_type(v, "a boolean");
        return v.get<bool>();
    }
};

template <>
struct ArgDecoder<double> {
    static double decode(const Json& v) {
        if (!v.is_number()) invalid_type(v, "f64");
        return v.get<double>();
    }
};

template <class T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view type_name() {
        if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
        else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
        else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        else return "i64";
    }
    static T decode(const Json& v) {
        if (v.is_number_unsigned()) {
            std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out_of_range(v);
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            std::int64_t s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) out_of_range(v);
            } else {
                if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) out_of_range(v);
            }
            return static_cast<T>(s);
        }
        invalid_type(v, type_name());
    }
    [[noreturn]] static void out_of_range(const Json& v) {
        throw DecodeFailure(fmt::format("invalid value: {}, expected {}", describe_json_kind(v), type_name()));
    }
};

template <class T>
struct ArgDecoder<std::optional<T>> {
    static std::optional<T> decode(const Json& v) {
        if (v.is_null()) return std::nullopt;
        return ArgDecoder<T>::decode(v);
    }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
    static std::vector<T> decode(const Json& v) {
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(ArgDecoder<T>::decode(e));
        return out;
    }
};

template <class T>
struct ArgDecoder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& v) {
        if (!v.is_object()) invalid_type(v, "a map");
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), ArgDecoder<T>::decode(it.value()));
        return out;
    }
};

// Reads the fields of a record (an object inside the arguments) with the
// reader's wording: "missing field `x`", "invalid type: ..., expected ...".
class RecordReader {
public:
    RecordReader(const Json& value, std::string_view expected) : value_(value) {
        if (!value.is_object()) invalid_type(value, expected);
    }
    template <class T>
    T required(std::string_view key) const {
        auto it = value_.find(key);
        if (it == value_.end()) {
            if constexpr (is_optional<T>::value) return T{};
            throw DecodeFailure(fmt::format("missing field `{}`", key));
        }
        return ArgDecoder<T>::decode(*it);
    }
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return std::nullopt;
        return ArgDecoder<T>::decode(*it);
    }
    template <class T>
    T value_or(std::string_view key, T fallback) const {
        auto v = optional<T>(key);
        return v ? std::move(*v) : std::move(fallback);
    }
    const Json& json() const { return value_; }

private:
    template <class U>
    struct is_optional : std::false_type {};
    template <class U>
    struct is_optional<std::optional<U>> : std::true_type {};
    const Json& value_;
};

}  // namespace zolvet::lib
