// Client certificates, keys and CA certificates that requests use are kept as
// copies in <account folder>/certs, named "<id>_<type>.<extension>".
#pragma once

#include <string>
#include <string_view>

namespace zolvet::lib {
class App;
}

namespace zolvet::http {

// Copies `source_path` into the certs folder (created first, and kept even
// when a later check refuses), replacing a copy of the same name. Answers
// the copy's path as joined, not in its canonical form. Blocks on the disk.
std::string save_certificate_file(lib::App& app, std::string_view source_path, std::string_view certificate_id,
                                  std::string_view file_type);

// Removes every copy whose name begins with "<id>_". Never creates the certs
// folder: a missing one is "Failed to read certs directory: ...". Blocks.
void delete_certificate_file(lib::App& app, std::string_view certificate_id);

}  // namespace zolvet::http
