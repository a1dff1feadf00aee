/*
 * Turns the JSON that describes a request into typed records. Each decoder puts a reader over its
 * value and pulls the fields one after another; the reader looks them up by key in an object and
 * by position in an array. Records nested in the request go through the same decoders, so an
 * object may hold an array-form record and the other way round.
 */
#include "net/http/records.h"

namespace zolvet::lib {
namespace {

// Reads a record's fields in declaration order from an object (by key) or
// from an array (by position), with the JSON reader's wording for faults.
class FieldReader {
public:
    // An array must have exactly the record's length, with null standing for an optional field
    // left out. A 6-element array for ProxyConfig is refused here, before next() could index past
    // its end. Objects get no such check: unknown keys are simply never looked up.
    FieldReader(const Json& value, std::string_view record, std::size_t field_count) : value_(value) {
        if (value.is_array()) {
            if (value.size() != field_count) {
                throw DecodeFailure(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                                record, field_count));
            }
            return;
        }
        if (!value.is_object()) invalid_type(value, fmt::format("struct {}", record));
    }

    template <class T>
    T required(std::string_view key) {
        // A null that is present is not missing; it goes on to the type's decoder.
        const Json* v = next(key);
        if (!v) throw DecodeFailure(fmt::format("missing field `{}`", key));
        return ArgDecoder<T>::decode(*v);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) {
        // An absent key and an explicit null give the same result, but a present value of the
        // wrong type still reaches the decoder.
        const Json* v = next(key);
        if (!v || v->is_null()) return std::nullopt;
        return ArgDecoder<T>::decode(*v);
    }

private:
    const Json* next(std::string_view key) {
        // The key is ignored for arrays and the position moves on with every call, so each decoder
        // must read its fields in declaration order, once each, and as many as the count it gave
        // the constructor.
        if (value_.is_array()) return &value_[index_++];
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    // Held by reference: the value must outlive the reader.
    const Json& value_;
    std::size_t index_ = 0;
};

}  // namespace

http::ProxyConfig ArgDecoder<http::ProxyConfig>::decode(const Json& v) {
    FieldReader r(v, "ProxyConfig", 7);
    http::ProxyConfig p;
    p.enabled = r.required<bool>("enabled");
    p.proxy_type = r.required<std::string>("proxy_type");
    p.host = r.required<std::string>("host");
    p.port = r.required<std::uint16_t>("port");
    p.username = r.optional<std::string>("username");
    p.password = r.optional<std::string>("password");
    p.no_proxy = r.optional<std::string>("no_proxy");
    return p;
}

http::CertificateConfig ArgDecoder<http::CertificateConfig>::decode(const Json& v) {
    FieldReader r(v, "CertificateConfig", 5);
    http::CertificateConfig c;
    c.domain = r.required<std::string>("domain");
    c.cert_type = r.required<std::string>("cert_type");
    c.cert_path = r.required<std::string>("cert_path");
    c.key_path = r.optional<std::string>("key_path");
    c.passphrase = r.optional<std::string>("passphrase");
    return c;
}

http::TlsConfig ArgDecoder<http::TlsConfig>::decode(const Json& v) {
    FieldReader r(v, "TlsConfig", 3);
    http::TlsConfig t;
    t.client_certs = r.required<std::vector<http::CertificateConfig>>("client_certs");
    t.ca_certs = r.required<std::vector<std::string>>("ca_certs");
    // Required, so the struct's default of true does not stand in for a missing key; leaving it
    // out is a decode failure.
    t.verify_ssl = r.required<bool>("verify_ssl");
    return t;
}

http::MultipartPart ArgDecoder<http::MultipartPart>::decode(const Json& v) {
    FieldReader r(v, "MultipartPart", 5);
    http::MultipartPart m;
    m.name = r.required<std::string>("name");
    m.text = r.optional<std::string>("text");
    m.file_path = r.optional<std::string>("file_path");
    m.file_bytes = r.optional<std::string>("file_bytes");
    m.file_name = r.optional<std::string>("file_name");
    return m;
}

http::HttpRequest ArgDecoder<http::HttpRequest>::decode(const Json& v) {
    // Adding a field means raising this count and placing the read at the field's position in the
    // struct; otherwise array input is rejected or shifts into the wrong fields.
    FieldReader r(v, "HttpRequest", 13);
    http::HttpRequest q;
    q.method = r.required<std::string>("method");
    q.url = r.required<std::string>("url");
    q.headers = r.required<std::map<std::string, std::string>>("headers");
    q.body = r.optional<std::string>("body");
    q.multipart = r.optional<std::vector<http::MultipartPart>>("multipart");
    q.proxy = r.optional<http::ProxyConfig>("proxy");
    q.tls = r.optional<http::TlsConfig>("tls");
    q.timeout_secs = r.optional<std::uint64_t>("timeout_secs");
    q.stream_id = r.optional<std::string>("stream_id");
    q.timeout_ms = r.optional<std::uint64_t>("timeout_ms");
    q.follow_redirects = r.optional<bool>("follow_redirects");
    q.http_version = r.optional<std::string>("http_version");
    q.max_response_bytes = r.optional<std::uint64_t>("max_response_bytes");
    return q;
}

}  // namespace zolvet::lib
