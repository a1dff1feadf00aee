#include "net/http/certificates.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/remove_below.h"
#include "core/utf8.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"
#include "net/http/account_folder.h"
#include "net/http/tls_identity.h"
#include "sync/db/private_files.h"

namespace zolvet::http {
namespace fs = std::filesystem;

std::string save_certificate_file(lib::App& app, std::string_view source_path, std::string_view certificate_id,
                                  std::string_view file_type) {
    fs::path certs = account_dir(app) / "certs";
    std::error_code ec;
    // Private keys live here: the folder is the owner's alone, and so is
    // every copy, whatever mode the picked file had. A link planted where
    // the folder belongs is refused, never followed.
    sync::open_private_dirs_below(account_dir(app), "certs", sync::MissingDirs::Create, ec);
    if (ec) throw Error("Failed to create certs directory: " + ec.message());

    fs::path destination = fs_guard::certificate_destination(certs, source_path, certificate_id, file_type);
    fs::path source = fs_guard::resolve_local_user_path(source_path, fs_guard::own_data_dirs(app));
    try {
        copy_file_atomically(source, destination, sync::kPrivateFileMode, kTlsFileReadLimit);
    } catch (const std::system_error& e) {
        throw Error("Failed to copy certificate file: " + e.code().message());
    }
    return utf8_lossy(destination.native());
}

void delete_certificate_file(lib::App& app, std::string_view certificate_id) {
    if (!fs_guard::valid_certificate_id(certificate_id)) throw Error("invalid certificate id");
    const fs::path account = account_dir(app);
    std::error_code ec;
    // Listed and removed by descriptors: a link where certs belongs is
    // refused, never followed into the user's files.
    std::vector<std::string> names = names_below(account, "certs", ec);
    if (ec) throw Error("Failed to read certs directory: " + ec.message());
    const std::string prefix = std::string(certificate_id) + "_";
    // A failed removal is passed over.
    for (const std::string& name : names) {
        if (utf8_lossy(name).starts_with(prefix)) {
            std::error_code ignored;
            remove_below(account, fs::path("certs") / name, RemoveFolders::Never, ignored);  // a folder stays
        }
    }
}

}  // namespace zolvet::http
