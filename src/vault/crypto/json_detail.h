// Helpers shared by the readers of vault JSON: parser messages fit for error
// texts, and typed member access that describes a refusal in plain words.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::vault_core {

// A value that does not read as the record asked for; what() describes why
// ("missing field `salt`", "invalid type: string \"x\", expected u32").
class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parser's description without its library prefix and without any echo
// of the text being read, since that text may be a decrypted secret.
std::string parse_error_detail(const std::exception& e);

// Parses with the project's strict reader; throws JsonParseError whose what()
// is already reduced by parse_error_detail.
Json parse_vault_json(std::string_view text);

// The member `key` of an object, or nullptr when it is absent or `object`
// is not an object.
const Json* find_member(const Json& object, std::string_view key);
const Json& require_member(const Json& object, std::string_view key);
std::string read_string(const Json& object, std::string_view key);
std::uint32_t read_u32(const Json& object, std::string_view key);
std::uint64_t read_u64(const Json& object, std::string_view key);
// A non-negative integer fitting the given bit width, or JsonReadError.
std::uint64_t as_unsigned(const Json& value, std::string_view expected, std::uint64_t max);

}  // namespace zolvet::vault_core
