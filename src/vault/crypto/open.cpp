/*
 * Opens the vault's data key by trying the two named wraps in turn with one secret, and vets a
 * received key block before it may take the local one's place. Opening carries on past a wrap that
 * fails and settles on one error code at the end, while vetting stops at the first problem and
 * returns its text. kdf_refusal_code then turns that text into the code to report.
 */
#include "vault/crypto/open.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_core {

void log_vault_diagnostic(std::string_view note) { log::error("zolvet::vault", "vault: {}", note); }

OpenedKey open_vault_key(std::string_view vault_id, const VaultKdf& block, std::string_view secret,
                         VaultDiagnostics diagnostics) {
    bool recovery_shaped = false;
    {
        // The normalized words only decide the order below; open_wrap gets the secret as it was
        // typed.
        SecretText words = normalize_recovery_words(secret);  // wiped when this scope ends
        recovery_shaped = looks_like_recovery_words(as_view(words));
    }
    // The shape is only a hint. The other wrap is still tried, so a passphrase that looks like
    // recovery words costs an extra attempt rather than a failure.
    const std::array<std::string_view, 2> order = recovery_shaped ? std::array<std::string_view, 2>{"recovery", "pass"}
                                                                   : std::array<std::string_view, 2>{"pass", "recovery"};
    std::vector<std::string> notes;
    std::optional<KdfErrorKind> kept;
    for (std::string_view name : order) {
        std::optional<Wrap> wrap;
        try {
            wrap = read_wrap(block, name);
        } catch (const KdfError& e) {
            notes.push_back(fmt::format("wrap {} unreadable ({})", name, e.description()));
            // The first such kind outlives later failures: with "pass" unreadable and "recovery"
            // refusing the secret, the caller gets the code for the unreadable wrap, not
            // "bad_passphrase".
            if (!kept) kept = e.kind();
            continue;
        }
        // An absent wrap leaves no note, so a block with neither wrap ends as "bad_passphrase".
        if (!wrap) continue;
        try {
            SecretBytes key = open_wrap(vault_id, name, block.v, block.epoch, block.key_check, *wrap, secret);
            return OpenedKey{std::move(key), name == "recovery"};
        } catch (const KdfError& e) {
            if (e.kind() == KdfErrorKind::BadPassphrase) continue;
            notes.push_back(fmt::format("wrap {} refused ({})", name, e.description()));
            if (!kept) kept = e.kind();
        }
    }
    // Notes wait until both wraps have failed, so a successful opening reports nothing about the
    // other wrap.
    if (diagnostics) {
        for (const auto& note : notes) diagnostics(note);
    }
    throw Error(std::string(kdf_error_code(kept.value_or(KdfErrorKind::BadPassphrase))));
}

std::optional<std::string> check_remote_kdf(const Json& remote, const Json& local, std::string_view vault_id,
                                            std::span<const std::byte> live_key) {
    std::optional<VaultKdf> block;
    try {
        block = parse_vault_kdf(remote);
    } catch (const KdfError& e) {
        // kdf_refusal_code compares this exact text, so the two must change together.
        if (e.kind() == KdfErrorKind::UpdateRequired) return std::string("vault_update_required");
        return fmt::format("remote kdf unreadable ({})", e.description());
    }
    if (!block) return std::string("remote kdf is absent");
    if (block->wraps.empty()) return std::string("remote kdf carries no wraps");
    bool has_pass = false;
    for (std::string_view name : {std::string_view("pass"), std::string_view("recovery")}) {
        try {
            std::optional<Wrap> wrap = read_wrap(*block, name);
            if (name == "pass") has_pass = wrap.has_value();
        } catch (const KdfError& e) {
            return fmt::format("remote kdf wrap {} unusable ({})", name, e.description());
        }
    }
    if (!has_pass) return std::string("remote kdf has no passphrase wrap");
    for (auto it = block->wraps.begin(); it != block->wraps.end(); ++it) {
        if (!it.value().is_object()) return fmt::format("remote kdf wrap {} is not an object", it.key());
    }
    std::optional<VaultKdf> local_block;
    try {
        local_block = parse_vault_kdf(local);
    } catch (const KdfError&) {
        // A local block this build cannot read does not hold back the remote one.
    }
    // Only wrap names are compared. With "pass" and "recovery" stored here, a remote block holding
    // just "pass" is refused, since adopting it would lose the recovery way in; extra remote wraps
    // are fine.
    if (local_block && local_block->wraps.is_object()) {
        for (auto it = local_block->wraps.begin(); it != local_block->wraps.end(); ++it) {
            if (!block->wraps.contains(it.key())) return fmt::format("remote kdf drops the {} wrap", it.key());
        }
    }
    if (!key_checks_equal(compute_key_check(vault_id, live_key), block->key_check)) {
        return std::string("remote kdf keyCheck does not describe the live DEK");
    }
    // Writing the block back cannot fail with these types, so nothing more can refuse it.
    return std::nullopt;
}

std::string kdf_refusal_code(std::string refusal) {
    if (refusal == "vault_update_required") return refusal;
    return "vault_kdf_refused: " + refusal;
}

}  // namespace zolvet::vault_core
