// The opener of sealed vault exports, fed envelope texts under a fixed
// password: every refusal is an ExportError (never another exception), and
// what opens is UTF-8 that seals again and opens to the same text.
#include <string>

#include "core/json.h"
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "vault/export/export_envelope.h"

namespace {

constexpr std::string_view kPassword = "fuzz export password";

// Derivations are what an envelope may legitimately make expensive (up to
// 256 MiB and 24 passes); those are left to the unit tests so that each run
// stays within the fuzzer's time limit.
bool too_costly(std::string_view text) {
    std::optional<zolvet::Json> root = zolvet::try_parse_strict(text);
    if (!root || !root->is_object()) return false;
    auto kdf = root->find("kdf");
    if (kdf == root->end() || !kdf->is_object()) return false;
    auto number = [&](const char* key) -> std::uint64_t {
        auto it = kdf->find(key);
        return it != kdf->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 1;
    };
    return number("mCostKib") > 1024 || number("tCost") > 2 || number("pCost") > 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = zolvet::fuzz::as_text(data, size);
    if (too_costly(text)) return 0;
    zolvet::WipedString opened;
    try {
        opened = zolvet::vault::vault_export_envelope(text, kPassword);
    } catch (const zolvet::vault::ExportError&) {
        return 0;
    }
    std::string_view document(opened.data(), opened.size());
    FUZZ_CHECK(zolvet::is_valid_utf8(document));
    std::string resealed = zolvet::vault::seal_vault_export(document, kPassword, {8, 1, 1});
    zolvet::WipedString again = zolvet::vault::vault_export_envelope(resealed, kPassword);
    FUZZ_CHECK(std::string_view(again.data(), again.size()) == document);
    return 0;
}
