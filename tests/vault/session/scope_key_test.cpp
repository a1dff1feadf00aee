/*
 * Covers the path of a vault's key block from stored text to opened key, and back when a new block
 * is written. Opening first judges the stored block, then tries the secret against its wraps;
 * writing requires that the secret opens the new block and keeps nothing if it does not. Setting
 * up a first block is stricter than reading: stored text prevents it, even `null`, which readers
 * take for no block. The wrap cost and the time estimate are plain calculations, checked with
 * tables.
 */
#include "vault/session/scope_key.h"

#include <gtest/gtest.h>

#include "vault/session/key_block_writer.h"
#include "vault/master/master_status.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class ScopeKey : public VaultDbTest {};

std::string block_text(const vault_core::VaultKdf& block) { return to_compact(vault_core::serialize_vault_kdf(block)); }

TEST_F(ScopeKey, OpenFollowsTheDecisionTableTopToBottom) {
    SecretBytes key = test_key();
    vault_core::VaultKdf block = cheap_block(key.view(), "pass phrase", kWords);
    vault_core::VaultKdf no_wraps = block;
    no_wraps.wraps = Json::object();
    Json newer = vault_core::serialize_vault_kdf(block);
    newer["v"] = 3;

    struct Case {
        std::string name;
        std::optional<std::string> kdf;
        bool encrypted_items;
        std::optional<std::string> secret;
        std::string expected;  // "" when the key opens
    };
    // Some rows break two rules to show which is tested first. `newer block` carries a wrong
    // secret and still asks for an update; `no wraps without secret` reports a corrupt block, not
    // a missing passphrase.
    const Case cases[] = {
        {"kdf not JSON", "{oops", false, "x", "vault_kdf_corrupt"},
        {"newer block", to_compact(newer), false, "x", "vault_update_required"},
        {"not a block", "[1]", false, "x", "vault_kdf_unsupported"},
        {"wrong secret", block_text(block), false, "nope", "bad_passphrase"},
        {"passphrase", block_text(block), false, "pass phrase", ""},
        {"recovery words in capitals", block_text(block), false, "ABANDON ability able about above absent absorb "
                                                                   "abstract absurd abuse access ACCIDENT", ""},
        {"no secret", block_text(block), false, std::nullopt, "passphrase_required"},
        {"no wraps with secret", block_text(no_wraps), false, "x", "vault_kdf_corrupt"},
        {"no wraps without secret", block_text(no_wraps), false, std::nullopt, "vault_kdf_corrupt"},
        {"NULL with encrypted items", std::nullopt, true, "x", "vault_key_missing"},
        {"text null with encrypted items", "null", true, std::nullopt, "vault_key_missing"},
        {"NULL, only tombstones", std::nullopt, false, "x", "vault_needs_bootstrap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_conn([&](sync::Connection& conn) {
            // The cases share one database, so items of the case before must go.
            conn.execute("DELETE FROM vault_items");
            // A tombstone and an item without a body do not count as encrypted data; only `sealed`
            // turns a missing block into vault_key_missing.
            add_item(conn, "tomb", true, false);
            add_item(conn, "bodiless", false, false);
            if (c.encrypted_items) add_item(conn, "sealed", false, true);
            VaultMetaRow row = meta_row(c.kdf);
            // The checks inside run only if the key opens; otherwise error_of gives the error
            // text.
            std::string got = error_of([&] {
                vault_core::OpenedKey opened =
                    open_scope_key(conn, kScope, row, c.secret ? std::optional<std::string_view>(*c.secret)
                                                               : std::nullopt);
                EXPECT_TRUE(constant_time_equal(opened.key.view(), key.view()));
                // The case name is part of the test: its start decides which wrap must have
                // opened.
                EXPECT_EQ(opened.via_recovery, c.name.starts_with("recovery"));
            });
            EXPECT_EQ(got, c.expected.empty() ? "<no error>" : c.expected);
        });
    }
}

TEST_F(ScopeKey, FirstBlockIsRefusedForAnyStoredKdfTextEvenNull) {
    with_conn([&](sync::Connection& c) {
        EXPECT_EQ(error_of([&] { load_vault_scope(c, kScope); }), "<no error>");  // no row
        insert_vault_meta(c, meta_row(std::nullopt));
        EXPECT_EQ(error_of([&] { load_vault_scope(c, kScope); }), "<no error>");
        add_item(c, "sealed", false, true);
        EXPECT_EQ(error_of([&] { load_vault_scope(c, kScope); }), "vault_key_missing");
        // An encrypted item is still there, yet the error changes, so stored text is tested before
        // the items.
        insert_vault_meta(c, meta_row("null"));
        EXPECT_EQ(error_of([&] { load_vault_scope(c, kScope); }), "master_already_set");
        // The readers count the text null as no block.
        EXPECT_FALSE(load_scope_kdf_checked(meta_row("null")));
    });
}

TEST(WrapCostRule, MemoryFixedPassesClampedThreeWhenTheRunSettledLow) {
    struct Case {
        sync::KdfParams calibrated;
        std::uint32_t passes;
    };
    // Passes from a run at 65536 are held between 3 and 20: 1 gives 3, 7 stays, 25 gives 20. The
    // run that ended at 32768 gets 3 in spite of its 12 passes.
    constexpr Case kCases[] = {
        {{65536, 1, 1}, 3}, {{65536, 2, 1}, 3}, {{65536, 7, 1}, 7}, {{65536, 25, 1}, 20}, {{32768, 12, 1}, 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.calibrated.t_cost);
        vault_core::WrapCost cost = wrap_cost_from_calibration(c.calibrated);
        EXPECT_EQ(cost.m_cost_kib, 65536u);
        EXPECT_EQ(cost.t_cost, c.passes);
        EXPECT_EQ(cost.p_cost, 1u);
    }
}

TEST_F(ScopeKey, VerifyIgnoresMemberOrderAndWhiteSpace) {
    SecretBytes key = test_key();
    vault_core::VaultKdf block = cheap_block(key.view(), "pass phrase", kWords);
    Json reversed = Json::object();
    Json forward = vault_core::serialize_vault_kdf(block);
    for (auto it = forward.rbegin(); it != forward.rend(); ++it) reversed[it.key()] = it.value();
    with_conn([&](sync::Connection& c) {
        // Indented and reversed text differs from the block's own compact form, so only a
        // comparison by content can match.
        insert_vault_meta(c, meta_row(reversed.dump(2)));
        EXPECT_EQ(error_of([&] { verify_written_kdf(c, kScope, block); }), "<no error>");
        vault_core::VaultKdf other = block;
        // A differing member, an absent block and an absent row are all refused, the last with its
        // own text.
        other.epoch = 2;
        EXPECT_EQ(error_of([&] { verify_written_kdf(c, kScope, other); }), "vault_kdf_corrupt");
        insert_vault_meta(c, meta_row(std::nullopt));
        EXPECT_EQ(error_of([&] { verify_written_kdf(c, kScope, block); }), "vault_kdf_corrupt");
        c.execute("DELETE FROM vault_meta");
        EXPECT_EQ(error_of([&] { verify_written_kdf(c, kScope, block); }), "vault row vanished");
    });
}

TEST_F(ScopeKey, WriteTransactionKeepsNothingWhenTheSecretOpensNoWrap) {
    SecretBytes key = test_key();
    // Both blocks wrap the same key, so the key alone cannot tell which of them is stored.
    vault_core::VaultKdf old_block = cheap_block(key.view(), "old phrase", kWords);
    vault_core::VaultKdf new_block = cheap_block(key.view(), "new phrase", kWords);
    with_conn([&](sync::Connection& c) {
        EXPECT_EQ(error_of([&] { write_kdf_transaction(c, kScope, kVaultId, key.view(), new_block, "x"); }),
                  "vault_locked");  // no row
        insert_vault_meta(c, meta_row(block_text(old_block)));
        // `wrong` opens no wrap of the new block. The old text and the empty outbox show that
        // nothing was kept.
        EXPECT_EQ(error_of([&] { write_kdf_transaction(c, kScope, kVaultId, key.view(), new_block, "wrong"); }),
                  "vault_kdf_corrupt");
        EXPECT_EQ(load_vault_meta(c, kScope)->kdf, block_text(old_block));
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM outbox"), 0);

        write_kdf_transaction(c, kScope, kVaultId, key.view(), new_block, "new phrase");
        VaultMetaRow row = *load_vault_meta(c, kScope);
        EXPECT_EQ(row.kdf, block_text(new_block));
        EXPECT_EQ(row.rev, 1);
        EXPECT_EQ(row.version_ctr, 1);
        // A write that is kept also leaves an entry for the meta row in the outbox.
        EXPECT_EQ(c.query_one<std::string>("SELECT entity_id FROM outbox"), "__meta__");
    });
}

TEST(KdfEstimate, ProbeTimesMemoryPassUnits) {
    SecretBytes key = test_key();
    struct Case {
        vault_core::WrapCost cost;
        std::uint32_t probe;
        std::uint32_t expected;
    };
    // Three passes over 65536 give ten times the probe: 40 becomes 400. A tiny cost still counts
    // as one whole unit, so 40 stays 40, and a result beyond 32 bits stops at 4'294'967'295.
    constexpr Case kCases[] = {
        {{65536, 3, 1}, 40, 400}, {{8, 1, 1}, 40, 40}, {{65536, 3, 1}, 0, 0}, {{262144, 24, 1}, 4'000'000'000u, 4'294'967'295u},
    };
    for (const Case& c : kCases) {
        vault_core::VaultKdf block;
        vault_core::Wrap wrap;
        wrap.cost = c.cost;
        vault_core::set_wrap(block, "pass", wrap);
        EXPECT_EQ(kdf_ms_estimate(block, c.probe), c.expected);
    }
    vault_core::VaultKdf recovery_only = cheap_block(key.view(), "p", kWords);
    // Without a passphrase wrap the estimate is 0; the recovery wrap is not used in its place.
    recovery_only.wraps.erase("pass");
    EXPECT_EQ(kdf_ms_estimate(recovery_only, 40), 0u);
}

}  // namespace
}  // namespace zolvet::vault::test
