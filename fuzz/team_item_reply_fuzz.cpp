// The cloud service's answer to a team item request: a success body read as
// any JSON value, anything else turned into a short user-facing text.
// Input: two bytes of status, one byte choosing the Content-Type and whether
// the body broke off, then the body. What reads as an item goes on to the
// SSH credential reader, as a team reference's resolution does.
#include "core/error.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "vault/team/team_fetch.h"

#include <array>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    constexpr std::array<std::string_view, 4> kTypes = {"application/json", "", "text/plain; charset=utf-16le",
                                                        "text/html; charset=windows-1252"};
    const long status = 100 + ((data[0] << 8) | data[1]) % 500;
    const std::string_view content_type = kTypes[data[2] % kTypes.size()];
    std::optional<std::string> body_failure;
    if (data[2] & 0x80) body_failure = "error decoding response body: operation timed out";
    const std::string_view body = zolvet::fuzz::as_text(data + 3, size - 3);
    const bool success = status >= 200 && status <= 299;
    try {
        zolvet::Json item = zolvet::vault_team::read_team_item_reply(status, body, content_type, body_failure);
        FUZZ_CHECK(success && !body_failure);
        // What was read is a value the strict reader takes back unchanged.
        zolvet::Json again = zolvet::parse_strict(zolvet::to_compact(item), zolvet::kStoredValueLimits);
        FUZZ_CHECK(zolvet::json_equal(item, again));
        // And the SSH side reads it as credentials or refuses it in words.
        auto credentials = zolvet::vault_team::team_ssh_credentials(item);
        if (auto* got = std::get_if<zolvet::vault_team::TeamSshCredentials>(&credentials)) {
            FUZZ_CHECK(!got->host.empty() && got->port != 0);
        }
    } catch (const zolvet::Error& e) {
        const std::string& text = e.text();
        if (success) {
            FUZZ_CHECK(text.starts_with("team vault sent an unreadable response: "));
            // The reader's own words: never the body, which may hold a password.
            FUZZ_CHECK(text.size() < 300);
        } else {
            FUZZ_CHECK(text.starts_with("team vault"));
            // At most 200 characters of the body, each at most 4 bytes of UTF-8.
            FUZZ_CHECK(text.size() <= 40 + 4 * 200);
        }
    }
    return 0;
}
