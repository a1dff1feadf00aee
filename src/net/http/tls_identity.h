// Certificates and keys for the TLS side of a request: extra trusted roots
// read from PEM files and the client identity read from PEM or PKCS #12.
// Failures throw zolvet::Error with the operating system's or OpenSSL's text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;

namespace zolvet::http {

struct X509Free {
    void operator()(x509_st* c) const;
};
struct PkeyFree {
    void operator()(evp_pkey_st* k) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Free>;
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;

struct ClientIdentity {
    X509Ptr certificate;
    PkeyPtr key;
    std::vector<X509Ptr> chain;
};

// Certificate, key and bundle files are read whole up to this size.
inline constexpr std::size_t kTlsFileReadLimit = 8 * 1024 * 1024;

// The whole of a regular file of at most `max_bytes`; throws Error with the
// system's error text, "not a regular file" (a FIFO, a device, a folder:
// refused before any read, so none of them can hold the call) or "file is
// larger than <max_bytes> bytes".
std::string read_whole_file(const std::string& path, std::size_t max_bytes = kTlsFileReadLimit);

// Every certificate of a PEM text (at least one).
std::vector<X509Ptr> read_pem_certificates(std::string_view pem);

// Certificates (the first is the client's) and the private key of a PEM text.
ClientIdentity identity_from_pem(std::string_view pem);

// The identity in a PKCS #12 archive opened with `password`.
ClientIdentity identity_from_pkcs12(std::string_view der, std::string_view password);

// Trust for one connection: the system's authorities (read once, shared
// read-only while the bundle file is unchanged) plus `roots`, which must
// outlive the connection; then the identity.
void apply_to_ssl_context(ssl_ctx_st* ctx, const std::vector<X509Ptr>& roots, const ClientIdentity* identity);

}  // namespace zolvet::http
