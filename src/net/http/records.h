// The records in which the interface describes one HTTP request. Their keys
// are snake_case (unlike most command arguments); each record also decodes
// from an array holding all its fields in declaration order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/args.h"

namespace zolvet::http {

struct ProxyConfig {
    bool enabled = false;
    std::string proxy_type;  // "system", or the proxy's scheme
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;  // lives for the one call only
    std::optional<std::string> no_proxy;
};

struct CertificateConfig {
    std::string domain;     // host pattern
    std::string cert_type;  // "pem" or "pfx"
    std::string cert_path;
    std::optional<std::string> key_path;
    std::optional<std::string> passphrase;
};

struct TlsConfig {
    std::vector<CertificateConfig> client_certs;
    std::vector<std::string> ca_certs;
    bool verify_ssl = true;
};

struct MultipartPart {
    std::string name;
    std::optional<std::string> text;
    std::optional<std::string> file_path;
    std::optional<std::string> file_bytes;  // Base64
    std::optional<std::string> file_name;
};

struct HttpRequest {
    std::string method;
    std::string url;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    std::optional<std::vector<MultipartPart>> multipart;
    std::optional<ProxyConfig> proxy;
    std::optional<TlsConfig> tls;
    std::optional<std::uint64_t> timeout_secs;
    std::optional<std::string> stream_id;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<bool> follow_redirects;
    std::optional<std::string> http_version;
    std::optional<std::uint64_t> max_response_bytes;
};

}  // namespace zolvet::http

namespace zolvet::lib {

template <>
struct ArgDecoder<http::ProxyConfig> {
    static http::ProxyConfig decode(const Json& v);
};
template <>
struct ArgDecoder<http::CertificateConfig> {
    static http::CertificateConfig decode(const Json& v);
};
template <>
struct ArgDecoder<http::TlsConfig> {
    static http::TlsConfig decode(const Json& v);
};
template <>
struct ArgDecoder<http::MultipartPart> {
    static http::MultipartPart decode(const Json& v);
};
template <>
struct ArgDecoder<http::HttpRequest> {
    static http::HttpRequest decode(const Json& v);
};

}  // namespace zolvet::lib
