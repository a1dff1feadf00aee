#include "net/http/tls_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/bounded_read.h"
#include "core/c_text.h"
#include "core/error.h"

namespace zolvet::http {

void X509Free::operator()(x509_st* c) const { X509_free(c); }
void PkeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memory_bio(std::string_view bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// OpenSSL's text for the most recent failure on this thread, or `fallback`.
std::string tls_error(std::string_view fallback) {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

// Keys are read as stored: an encrypted PEM key must not prompt on a terminal.
int no_password(char*, int, int, void*) { return -1; }

// Most existing .pfx files protect their certificates with RC2-40, which
// OpenSSL 3 keeps in its legacy provider. Loading a provider by hand stops
// the default one from loading by itself, so both are loaded.
void load_legacy_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_PROVIDER_load(nullptr, "default");
        if (!OSSL_PROVIDER_load(nullptr, "legacy")) ERR_clear_error();  // archives with current ciphers still open
    });
}

// The system's trusted authorities, read once and shared read-only by every
// connection while the bundle file stays the same (same inode, size and
// modification time); a changed bundle is read again by the next call.
class SystemTrust {
public:
    static constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
    static constexpr const char* kFolder = "/etc/ssl/certs";

    // A reference the caller frees with X509_STORE_free.
    X509_STORE* store() {
        struct stat st {};
        const bool present = ::stat(kBundle, &st) == 0;
        std::lock_guard<std::mutex> lock(mu_);
        if (!store_ || present != present_ || (present && (st.st_ino != st_.st_ino || st.st_size != st_.st_size ||
                                                           st.st_mtim.tv_sec != st_.st_mtim.tv_sec ||
                                                           st.st_mtim.tv_nsec != st_.st_mtim.tv_nsec))) {
            X509_STORE* fresh = X509_STORE_new();
            if (!fresh) return nullptr;
            if (!present || X509_STORE_load_file(fresh, kBundle) != 1) {
                X509_STORE_load_path(fresh, kFolder);  // looked up by hash as needed
            }
            ERR_clear_error();
            if (store_) X509_STORE_free(store_);
            store_ = fresh;
            present_ = present;
            st_ = st;
        }
        X509_STORE_up_ref(store_);
        return store_;
    }

private:
    std::mutex mu_;  // guards the three below
    X509_STORE* store_ = nullptr;
    bool present_ = false;
    struct stat st_ {};
};

SystemTrust& system_trust() {
    static SystemTrust* trust = new SystemTrust();  // lives to the end of the process, used by exit-time transfers
    return *trust;
}

// Verification with the call's own roots trusted beside the system's: the
// chain is checked against one list made of both, so the shared store is
// never changed.
int verify_with_extra_roots(X509_STORE_CTX* ctx, void* arg) {
    const auto* roots = static_cast<const std::vector<X509Ptr>*>(arg);
    STACK_OF(X509)* trusted = X509_STORE_get1_all_certs(X509_STORE_CTX_get0_store(ctx));
    if (!trusted) trusted = sk_X509_new_null();
    if (!trusted) return 0;
    for (const auto& root : *roots) {
        if (X509_up_ref(root.get()) != 1 || !sk_X509_push(trusted, root.get())) {
            X509_free(root.get());
            sk_X509_pop_free(trusted, X509_free);
            return 0;
        }
    }
    X509_STORE_CTX_set0_trusted_stack(ctx, trusted);
    int ok = X509_verify_cert(ctx);
    X509_STORE_CTX_set0_trusted_stack(ctx, nullptr);
    sk_X509_pop_free(trusted, X509_free);
    return ok;
}

}  // namespace

std::string read_whole_file(const std::string& path, std::size_t max_bytes) {
    try {
        return read_bounded_file(path, max_bytes, FileLinks::Follow);
    } catch (const std::system_error& e) {
        if (e.code() == FileReadRefusal::too_large) throw Error(fmt::format("file is larger than {} bytes", max_bytes));
        throw Error(e.code().message());
    }
}

std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
    ERR_clear_error();
    BioPtr bio = memory_bio(pem);
    std::vector<X509Ptr> out;
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr)) out.emplace_back(c);
    if (out.empty()) throw Error(tls_error("no certificate found in PEM data"));
    ERR_clear_error();  // the end of the data reads as "no start line"
    return out;
}

ClientIdentity identity_from_pem(std::string_view pem) {
    ClientIdentity id;
    std::vector<X509Ptr> certs = read_pem_certificates(pem);
    BioPtr bio = memory_bio(pem);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    if (!key) throw Error(tls_error("no private key found in PEM data"));
    if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
        throw Error(tls_error("private key does not match the certificate"));
    }
    id.certificate = std::move(certs.front());
    for (std::size_t i = 1; i < certs.size(); ++i) id.chain.push_back(std::move(certs[i]));
    id.key = std::move(key);
    return id;
}

ClientIdentity identity_from_pkcs12(std::string_view der, std::string_view password) {
    load_legacy_provider();
    ERR_clear_error();
    BioPtr bio = memory_bio(der);
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), &PKCS12_free);
    if (!p12) throw Error(tls_error("not a PKCS #12 archive"));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    std::string pass(password);
    // OpenSSL reads the passphrase to a NUL: "pw\0zzz" would open an archive locked with "pw".
    if (holds_nul(pass)) throw Error(tls_error(nul_refusal("the passphrase")));
    if (PKCS12_parse(p12.get(), c_text(pass, "the passphrase"), &key, &cert, &ca) != 1) {
        throw Error(tls_error("could not open the PKCS #12 archive"));
    }
    ClientIdentity id;
    id.certificate.reset(cert);
    id.key.reset(key);
    if (ca) {
        while (X509* c = sk_X509_shift(ca)) id.chain.emplace_back(c);
        sk_X509_free(ca);
    }
    if (!id.certificate || !id.key) throw Error("the PKCS #12 archive holds no certificate with its private key");
    return id;
}

void apply_to_ssl_context(ssl_ctx_st* ctx, const std::vector<X509Ptr>& roots, const ClientIdentity* identity) {
    if (X509_STORE* store = system_trust().store()) SSL_CTX_set_cert_store(ctx, store)  /* takes our reference */;
    if (!roots.empty()) {
        SSL_CTX_set_cert_verify_callback(ctx, &verify_with_extra_roots, const_cast<std::vector<X509Ptr>*>(&roots));
    }
    if (identity) {
        SSL_CTX_use_certificate(ctx, identity->certificate.get());
        SSL_CTX_use_PrivateKey(ctx, identity->key.get());
        for (const auto& c : identity->chain) SSL_CTX_add1_chain_cert(ctx, c.get());
    }
    ERR_clear_error();
}

}  // namespace zolvet::http
