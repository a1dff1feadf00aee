// Where this area keeps files of the open account: the response spool lives
// in <account folder>/temp/responses.
#pragma once

#include <filesystem>

namespace zolvet::lib {
class App;
}

namespace zolvet::http {

// The folder of the account whose database is open, created with its
// parents. Throws the account layer's "App data path unavailable: ..." or
// "Failed to create account directory: ...".
std::filesystem::path account_dir(lib::App& app);

// <account folder>/temp/responses; nothing below the account folder is created.
std::filesystem::path spool_dir(lib::App& app);

}  // namespace zolvet::http
