// Connection settings read from a decrypted vault item: the remote file
// manager's (parse_connection_config) and git's (credentials_from_item, the
// reading behind git_credentials_from_vault). Input: the item type, a line
// end, then the item's data as JSON. Either reader answers a record or
// throws its Error, never anything else; a record holds the item's own
// texts: a known protocol, a host, a port from 1 to 65535, and the secret
// members exactly as stored.
#include <string>
#include <variant>

#include "core/error.h"
#include "core/json.h"
#include "ftp/connection_config.h"
#include "fuzz/fuzz.h"
#include "git/credentials.h"

using namespace zolvet;

namespace {

bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The member when it is a string (else none).
const std::string* string_member(const Json& data, const char* key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

void check_ftp(std::string_view type, const Json& data) {
    ftp::FtpConnectionConfig config;
    try {
        config = ftp::parse_connection_config(type, data);
    } catch (const Error&) {
        return;
    }
    FUZZ_CHECK(type == "sftp");
    FUZZ_CHECK(ftp::is_known_protocol(config.protocol));
    FUZZ_CHECK(!config.host.empty());
    const std::string* host = string_member(data, "host");
    FUZZ_CHECK(host && *host == config.host);
    FUZZ_CHECK(config.port >= 1);
    for (auto [key, value] : {std::pair{"password", &config.password}, std::pair{"privateKey", &config.private_key},
                              std::pair{"passphrase", &config.passphrase}}) {
        const std::string* stored = string_member(data, key);
        if (stored && !stored->empty()) {
            FUZZ_CHECK(value->has_value() && std::string_view(**value) == *stored);
        } else {
            FUZZ_CHECK(!value->has_value());
        }
    }
}

void check_git(std::string_view type, const Json& data) {
    git::GitCredentials credentials;
    try {
        credentials = git::credentials_from_item(type, data);
    } catch (const Error&) {
        return;
    }
    FUZZ_CHECK(type == "sftp" || type == "password");
    FUZZ_CHECK(!std::holds_alternative<git::NoCredentials>(credentials));
    const std::string* user = string_member(data, "username");
    const std::string expected_user = user && !is_blank(*user) ? *user : std::string("git");
    if (auto* password = std::get_if<git::PasswordCredentials>(&credentials)) {
        const std::string* stored = string_member(data, "password");
        FUZZ_CHECK(stored && as_view(password->password) == *stored && !is_blank(*stored));
        FUZZ_CHECK(password->username == expected_user);
        return;
    }
    const auto& key = std::get<git::SshKeyCredentials>(credentials);
    FUZZ_CHECK(type == "sftp");
    const std::string* stored = string_member(data, "privateKey");
    FUZZ_CHECK(stored && as_view(key.private_key) == *stored);
    FUZZ_CHECK(key.username == expected_user);
    if (key.passphrase) {
        const std::string* phrase = string_member(data, "passphrase");
        FUZZ_CHECK(phrase && as_view(*key.passphrase) == *phrase);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string_view type = text.substr(0, end);
    std::optional<Json> item = try_parse_strict(text.substr(end + 1));
    if (!item) return 0;
    check_ftp(type, *item);
    check_git(type, *item);
    return 0;
}
