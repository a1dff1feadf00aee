// The local part of the account e-mail, which a master passphrase must not
// equal. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolvet::vault {

// Trims Unicode white space, takes the part before the first "@" and trims
// it again; none without an input, without "@", or for an empty part.
std::optional<std::string> email_local_part(std::optional<std::string_view> email);

}  // namespace zolvet::vault
