// The scopes an agent may name: "personal", "personal/<workspace id>" or
// "team:<team id>", an id being 1 to 64 ASCII letters, digits, "-" or "_".
#pragma once

#include <string_view>

namespace zolvet::mcp {

bool is_valid_scope(std::string_view scope);

}  // namespace zolvet::mcp
