// The compiled pattern of a URL carrying a user name and a password, used to
// redact secrets from text an agent will read. Built once on first use.
#pragma once

namespace re2 {
class RE2;
}

namespace zolvet {

// Groups: 1 scheme with "://", 2 user, 3 password, 4 host part, 5 the
// character that ends the authority ("/", "?", "#") or empty at the end.
const re2::RE2& connection_string_pattern();

}  // namespace zolvet
