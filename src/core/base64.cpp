#include "core/base64.h"

#include <array>
#include <cstdint>

namespace zolvet {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string encode_base64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(chars[v >> 18 & 63]);
        out.push_back(chars[v >> 12 & 63]);
        out.push_back(chars[v >> 6 & 63]);
        out.push_back(chars[v & 63]);
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = byte(i) << 16;
        out.push_back(chars[v >> 18 & 63]);
        out.push_back(chars[v >> 12 & 63]);
        if (padding == Base64Padding::Required) out.append("==");
    } else if (rest == 2) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out.push_back(chars[v >> 18 & 63]);
        out.push_back(chars[v >> 12 & 63]);
        out.push_back(chars[v >> 6 & 63]);
        if (padding == Base64Padding::Required) out.push_back('=');
    }
    return out;
}

std::string encode_base64(std::span<const std::byte> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), alphabet, padding);
}

std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
    std::size_t len = text.size();
    std::size_t pad = 0;
    if (padding == Base64Padding::Required) {
        if (len % 4 != 0) return std::nullopt;
        if (len >= 1 && text[len - 1] == '=') ++pad;
        if (len >= 2 && text[len - 2] == '=') ++pad;
    } else if (len % 4 == 1) {
        return std::nullopt;
    }
    std::size_t data_len = len - pad;
    std::string out;
    out.reserve(data_len * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        std::int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    if (padding == Base64Padding::Required && pad > 0 && (data_len % 4) + pad != 4) return std::nullopt;
    // Leftover bits must be zero: "Zg==" is canonical, "Zh==" is not.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace zolvet
