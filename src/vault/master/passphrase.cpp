/*
 * Decides whether a new master passphrase may be used and hands back its NFC form for wrapping.
 * accept_new_passphrase normalizes first, then runs the text checks, then the trial unwraps, and
 * last a scan that decrypts the scope's stored logins with the data key. wrap_opens detects reuse
 * without knowing the old secret: a candidate that opens an existing wrap is the secret that wrap
 * was made for. Each kind of reuse ends in the same error text, which does not tell which check
 * matched.
 */
#include "vault/master/passphrase.h"

#include <string>

#include "core/error.h"
#include "core/log.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/passphrase_rules.h"
#include "vault/crypto/unicode.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault {
namespace {

[[noreturn]] void reused() { throw Error("passphrase_reused"); }

// The wrap of `kind` opens with the secret; an unreadable wrap is passed over.
bool wrap_opens(std::string_view vault_id, const vault_core::VaultKdf& block, std::string_view kind,
                std::string_view secret) {
    try {
        std::optional<vault_core::Wrap> wrap = vault_core::read_wrap(block, kind);
        if (!wrap) return false;
        vault_core::open_wrap(vault_id, kind, block, *wrap, secret);  // the key is wiped at once
        return true;
    } catch (const vault_core::KdfError&) {
        return false;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

void check_master_passphrase(std::string_view normalized, std::optional<std::string_view> email_local_part) {
    if (auto rule = vault_core::passphrase_rule_violation(normalized, email_local_part)) {
        log::warn("zolvet::vault", "vault: passphrase rejected ({})", *rule);
        throw Error("passphrase_weak");
    }
}

SecretText accept_new_passphrase(sync::SyncDb& db, std::string_view scope, std::string_view vault_id,
                                 const vault_core::VaultKdf& current_block, std::span<const std::byte> data_key,
                                 bool opened_with_recovery, std::string_view current, std::string_view next,
                                 std::string_view confirm, std::optional<std::string_view> email_local_part) {
    SecretText next_nfc = vault_core::nfc_normalize(next);
    SecretText confirm_nfc = vault_core::nfc_normalize(confirm);
    check_master_passphrase(as_view(next_nfc), email_local_part);
    if (as_view(next_nfc) != as_view(confirm_nfc)) throw Error("passphrase_mismatch");
    // An empty current secret is not compared. Both sides are in NFC, so an accented letter typed
    // as one code point or as letter plus accent counts as the same.
    if (!current.empty() && as_view(vault_core::nfc_normalize(current)) == as_view(next_nfc)) reused();
    // When the recovery phrase opened the key, the comparison above may have seen only that phrase
    // and not the old passphrase, so the pass wrap itself is tried.
    if (opened_with_recovery && wrap_opens(vault_id, current_block, "pass", as_view(next_nfc))) reused();
    // The shape test comes first, so that a derivation is spent only on text that could be a
    // recovery phrase.
    if (vault_core::looks_like_recovery_words(as_view(vault_core::normalize_recovery_words(as_view(next_nfc)))) &&
        wrap_opens(vault_id, current_block, "recovery", as_view(next_nfc))) {
        reused();
    }
    // Runs after the derivations, so that the database is not held while they work.
    bool stored = sync::with_sync_conn(db, [&](sync::Connection& conn) {
        sync::Statement st = conn.prepare(
            "SELECT id, nonce, data FROM vault_items WHERE workspace_id = ?1 AND item_type = 'password' AND "
            "deleted = 0");
        st.bind(1, scope);
        while (st.step()) {
            if (st.column_is_null(1) || st.column_is_null(2)) continue;
            std::string id = st.column_text(0);
            try {
                Json payload = vault_core::vault_decrypt(data_key, vault_core::aad_join(vault_id, id),
                                                         st.column_text(1), st.column_text(2));
                auto it = payload.find("password");
                // Settled before the wipe below, which overwrites the text compared here. An empty
                // stored password never counts as a match.
                bool same = it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
                            it->get_ref<const std::string&>() == as_view(next_nfc);
                if (it != payload.end() && it->is_string()) {
                    // Wipe the decrypted password before the value is dropped.
                    auto& text = it->get_ref<std::string&>();
                    std::fill(text.begin(), text.end(), '\0');
                }
                if (same) return true;
            } catch (const Error&) {
                continue;  // a row that does not open is passed over
            }
        }
        return false;
    });
    if (stored) reused();
    return next_nfc;
}

}  // namespace zolvet::vault
