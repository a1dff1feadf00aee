/*
 * Loads trusted roots and client identities from certificate files and keeps the parsed results
 * for later requests. Each call opens its files anew and notes their identities; a cached value is
 * used only if these equal the ones it was read at, otherwise the files are read and parsed again.
 * Callers get their own references to the shared OpenSSL objects, so clearing the cache does not
 * disturb a value in use.
 */
#include "net/http/tls_file_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/bounded_read.h"
#include "core/error.h"
#include "core/unique_fd.h"

namespace zolvet::http {
namespace {

// Beyond this many files the cache starts afresh: requests name a handful.
constexpr std::size_t kMaxEntries = 64;

// Tells whether a path still leads to the same unchanged file. A replacement shows in the inode,
// an edit in size or modification time, and the change time moves even when the modification time
// is set back.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A certificate, key or bundle file: a FIFO or a device there must not
// hold the call, nor an endless file fill memory.
[[noreturn]] void throw_read_error(const std::system_error& e) {
    if (e.code() == FileReadRefusal::too_large) {
        throw Error(fmt::format("file is larger than {} bytes", kTlsFileReadLimit));
    }
    throw Error(e.code().message());
}

// A file opened for this call: its identity now and its bytes on demand.
class OpenedFile {
public:
    explicit OpenedFile(const std::string& path) {
        struct stat st {};
        try {
            fd_ = open_regular_file(path, FileLinks::Follow, &st);
        } catch (const std::system_error& e) {
            throw_read_error(e);
        }
        // Taken before the bytes are read, from the same open. If the file is written to in
        // between, the value is kept under the older identity and the next call reads the file
        // again.
        identity_ = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    const FileIdentity& identity() const { return identity_; }
    std::string read_all() {
        try {
            return read_bounded(fd_.get(), kTlsFileReadLimit);
        } catch (const std::system_error& e) {
            throw_read_error(e);
        }
    }

private:
    UniqueFd fd_;
    FileIdentity identity_;
};

X509Ptr share(const X509Ptr& c) {
    // The count goes up first because the new X509Ptr releases one reference when it is destroyed.
    // Both pointers then own the same certificate; nothing is copied.
    X509_up_ref(c.get());
    return X509Ptr(c.get());
}

std::vector<X509Ptr> share(const std::vector<X509Ptr>& certs) {
    std::vector<X509Ptr> out;
    out.reserve(certs.size());
    for (const auto& c : certs) out.push_back(share(c));
    return out;
}

ClientIdentity share(const ClientIdentity& id) {
    ClientIdentity out;
    out.certificate = share(id.certificate);
    EVP_PKEY_up_ref(id.key.get());
    out.key = PkeyPtr(id.key.get());
    out.chain = share(id.chain);
    return out;
}

// Stands in for the passphrase in the cache key, so the cache does not hold the passphrase itself,
// while a different passphrase still misses and has to open the file on its own.
std::string passphrase_digest(const std::string& passphrase) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Parsed values by their files' names, each with the identities it was read at.
template <class Value>
class ParsedCache {
public:
    using Key = std::vector<std::string>;  // paths, then whatever else selects the value
    std::optional<Value> find(const Key& key, const std::vector<FileIdentity>& files) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(key);
        // The identities must match in the order they were kept. An outdated entry stays until
        // keep() replaces it under the same key.
        if (it == entries_.end() || it->second.files != files) return std::nullopt;
        return share(it->second.value);
    }
    void keep(Key key, std::vector<FileIdentity> files, const Value& value) {
        std::lock_guard<std::mutex> lock(mu_);
        // With 64 entries held, a new key empties the whole map first, while renewing a key
        // already there does not. Values handed out earlier keep their own references.
        if (entries_.size() >= kMaxEntries && !entries_.count(key)) entries_.clear();
        entries_[std::move(key)] = Entry{std::move(files), share(value)};
    }

private:
    struct Entry {
        std::vector<FileIdentity> files;
        Value value;
    };
    std::mutex mu_;  // guards entries_
    std::map<Key, Entry> entries_;
};

ParsedCache<std::vector<X509Ptr>>& roots_cache() {
    static auto* cache = new ParsedCache<std::vector<X509Ptr>>();  // used until the process ends
    return *cache;
}

// PEM and PKCS#12 identities share this map; the first element of the key, "pem" or "pfx", keeps
// them apart.
ParsedCache<ClientIdentity>& identity_cache() {
    static auto* cache = new ParsedCache<ClientIdentity>();  // used until the process ends
    return *cache;
}

}  // namespace

std::vector<X509Ptr> trusted_roots_of_file(const std::string& path) {
    OpenedFile file(path);
    std::vector<FileIdentity> files{file.identity()};
    ParsedCache<std::vector<X509Ptr>>::Key key{path};
    if (auto found = roots_cache().find(key, files)) return std::move(*found);
    // Read and parsed without the cache's lock, so two callers may do the same work and the later
    // one's result stays. An exception here leaves the cache as it was.
    std::vector<X509Ptr> roots = read_pem_certificates(file.read_all());
    roots_cache().keep(std::move(key), std::move(files), roots);
    return roots;
}

ClientIdentity pem_identity_of_files(const std::string& cert_path, const std::string& key_path) {
    // Both files are opened even on a hit, since a change to either one must make the entry miss.
    OpenedFile cert(cert_path);
    OpenedFile key_file(key_path);
    std::vector<FileIdentity> files{cert.identity(), key_file.identity()};
    ParsedCache<ClientIdentity>::Key key{"pem", cert_path, key_path};
    if (auto found = identity_cache().find(key, files)) return std::move(*found);
    std::string pem = cert.read_all();
    pem += key_file.read_all();
    ClientIdentity id = identity_from_pem(pem);
    identity_cache().keep(std::move(key), std::move(files), id);
    return id;
}

ClientIdentity pkcs12_identity_of_file(const std::string& path, const std::string& passphrase) {
    OpenedFile file(path);
    std::vector<FileIdentity> files{file.identity()};
    ParsedCache<ClientIdentity>::Key key{"pfx", path, passphrase_digest(passphrase)};
    if (auto found = identity_cache().find(key, files)) return std::move(*found);
    ClientIdentity id = identity_from_pkcs12(file.read_all(), passphrase);
    identity_cache().keep(std::move(key), std::move(files), id);
    return id;
}

}  // namespace zolvet::http
