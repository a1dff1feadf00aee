// The host-pattern rule shared by proxy bypass, client-certificate choice and
// the redirect policy: a pattern names a host and every name below it.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::http {

// Trimmed, trailing full stops removed, ASCII letters lower-cased.
std::string normalize_host(std::string_view host);

// True when the normalised host equals the normalised pattern or ends with
// "." followed by it. Leading "*." and all leading and trailing full stops
// of the pattern are dropped; a pattern with nothing left matches nothing.
bool host_matches_domain(std::string_view host, std::string_view pattern);

}  // namespace zolvet::http
