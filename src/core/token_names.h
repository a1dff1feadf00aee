// Whether a text names a token: the one judge of every place that quotes or
// sends on a text that may carry one (a token endpoint's refusal in an error
// text, everything the MCP endpoint answers). A reading names a token when a
// JSON member name in it, quoted or bare, escaped or not, or a form field's
// name, spells one of the token names: ASCII case, "_" and "-" ignored
// ("access_token", "accessToken", "Access-Token", and "token" alone), NUL
// bytes too, so a UTF-16 text read byte by byte still spells its names.
#pragma once

#include <string_view>

namespace zolvet {

// Whether `name` (a member or field name as written) is a token name.
bool is_token_name_text(std::string_view name);

// Whether any name in `reading` is a token name. With `cleared` (a marker
// put in a value's place) given, only a name followed by a value counts, and
// not when that value begins with the marker or is null, a boolean or "".
bool names_token(std::string_view reading, std::string_view cleared = {});

}  // namespace zolvet
