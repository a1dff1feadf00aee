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

// spool_dir, once its folders below the account folder were found (or,
// with `create`, made 0700) one name at a time without following a link:
// a link or file where one of them belongs throws std::system_error (ELOOP,
// ENOTDIR), so no read, write or delete of the spool acts elsewhere. A
// missing folder throws ENOENT unless `create`.
std::filesystem::path checked_spool_dir(lib::App& app, bool create);

}  // namespace zolvet::http
