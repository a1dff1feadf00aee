/*
 * Works out the path under which a certificate or key file is to be stored; it creates and copies
 * nothing. The file name is put together from a checked id, one of three fixed type words and a
 * filtered extension, so none of its parts can bring in a separator. The parent of the result is
 * then compared, in canonical form, with the certificate folder. Each refusal is thrown as an
 * Error.
 */
#include <system_error>

#include "core/error.h"
#include "fs_guard/fs_guard.h"

namespace zolvet::fs_guard {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The source's extension when it is 1 to 10 ASCII letters or digits, kept
// in its case; "bin" otherwise.
std::string stored_extension(std::string_view source_path) {
    LexicalPath lexical = LexicalPath::split(source_path);
    if (lexical.names.empty()) return "bin";
    std::string_view name = lexical.names.back();
    // The last dot decides: "ca.tar.gz" gives "gz", "chain." gives "bin" because nothing follows
    // the dot, and ".pem" gives "bin" because its dot is the first character.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "bin";
    std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > 10) return "bin";
    for (char c : extension) {
        if (!is_ascii_alnum(c)) return "bin";
    }
    return std::string(extension);
}

}  // namespace

bool valid_certificate_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (char c : id) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

path certificate_destination(const path& certs_dir, std::string_view source_path, std::string_view certificate_id,
                             std::string_view file_type) {
    namespace fs = std::filesystem;
    if (!valid_certificate_id(certificate_id)) throw Error("invalid certificate id");
    if (file_type != "ca" && file_type != "key" && file_type != "cert") {
        throw Error("invalid certificate file type: " + std::string(file_type));
    }
    std::string file_name = std::string(certificate_id) + "_" + std::string(file_type) + "." +
                            stored_extension(source_path);
    path destination = certs_dir / file_name;

    std::error_code ec;
    // canonical fails on a path that does not exist, so the folder must have been created before
    // this call. The destination itself may be missing, which is why only its parent is resolved.
    path canonical_certs = fs::canonical(certs_dir, ec);
    if (ec) throw Error("certs directory unavailable: " + ec.message());
    if (!destination.has_parent_path()) throw Error("certificate destination has no parent");
    path canonical_parent = fs::canonical(destination.parent_path(), ec);
    if (ec) throw Error("certs directory unavailable: " + ec.message());
    if (!same_components(canonical_parent, canonical_certs)) {
        throw Error("certificate destination escapes the certs directory");
    }
    return destination;
}

}  // namespace zolvet::fs_guard
