// Trusted roots and client identities read from the files a request names,
// parsed once and reused while the file stays the same: the same device,
// inode, size and change times. Every call still opens the file, so what it
// observes is what reading the file again would give: a changed file is
// read again, a deleted or unreadable one fails as a fresh read does, and
// a PKCS #12 archive is reused only with the passphrase that opened it.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/http/tls_identity.h"

namespace zolvet::http {

// Every certificate of the PEM file at `path` (as read_pem_certificates()).
std::vector<X509Ptr> trusted_roots_of_file(const std::string& path);

// The identity of a PEM certificate file and its key file (as
// identity_from_pem() over the two texts joined).
ClientIdentity pem_identity_of_files(const std::string& cert_path, const std::string& key_path);

// The identity in the PKCS #12 archive at `path` (as identity_from_pkcs12()).
ClientIdentity pkcs12_identity_of_file(const std::string& path, const std::string& passphrase);

}  // namespace zolvet::http
