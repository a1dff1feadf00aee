/*
 * Covers the two halves of a re-key: building a block with a new key at a higher epoch, and
 * sealing the existing items again under that key. A re-keyed block is walked to get the held
 * keys, newest first, and this list is what the resealing uses to open old items and to choose the
 * key it writes with. Random values come in as arguments, so the tests can predict keys, nonces
 * and timestamps. The final test writes a complete result to disk and has a Python script check it
 * independently.
 */
#include "vault/crypto/rekey_epoch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/base64.h"
#include "core/json_canonical.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/chain_fixture.h"
#include "vault/crypto/envelope.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {
using namespace testing;

const std::string kVault = "vault-epoch-1";

// The tag fixes the new key: tag 40 gives test_key(40). It must differ from the tag behind the
// current key, because a re-key to the same key is refused.
RekeyedKdf rekey(const VaultKdf& block, const SecretBytes& current, unsigned char tag) {
    return build_rekeyed_kdf(kVault, block, current.view(), "correct horse battery staple", kRecoveryWords, kCheapCost,
                             test_material(tag));
}

// An item payload sealed under `key` the way the vault store writes it.
std::string seal_item(const SecretBytes& key, const std::string& id, const Json& meta, const Json& data) {
    // Data and metadata are sealed under different AADs, each bound to the item id, so neither
    // part opens in the other's place or under another item.
    SealedEnvelope d = seal_vault_json(key.view(), item_aad(kVault, id), data);
    // The sealed metadata is an index built from both values, which is how parts of the data, such
    // as the url, appear in it later.
    SealedEnvelope m = seal_vault_json(key.view(), item_meta_aad(kVault, id), build_item_index(meta, data));
    // A missing or non-text type becomes "custom" and therefore gets payload version 1.
    std::string type = meta.contains("type") && meta["type"].is_string() ? meta["type"].get<std::string>() : "custom";
    return build_item_payload(d.nonce, d.ciphertext, m.nonce, m.ciphertext, type);
}

ResealItem reseal_item(std::string id, std::string payload, unsigned char tag) {
    // The offset of 100 keeps the two nonces apart. Both parts are sealed under the same key, and
    // GCM must not use a nonce twice with one key.
    return ResealItem{std::move(id), std::move(payload), test_bytes<kNonceSize>(tag), test_bytes<kNonceSize>(tag + 100)};
}

Json meta_of(const std::string& type, const std::string& name) {
    return Json{{"type", type}, {"name", name}, {"rev", 1}, {"createdAt", "2026-01-01T00:00:00Z"},
                {"sync", "inherit"}, {"favorite", false}};
}

TEST(BuildRekeyedKdf, EpochsAdvance) {
    SecretBytes k = test_key(1);
    struct Case {
        std::uint32_t v;
        std::uint64_t stored;
        std::uint64_t from, to;
    };
    // The new epoch is the stored one, raised to at least 1, plus one. The old epoch is 1 for
    // version 1 and the stored number otherwise. So version 1 with a stored 4 goes from 1 to 5,
    // and version 2 with a stored 0 goes from 0 to 2.
    for (Case c : {Case{2, 7, 7, 8}, Case{1, 1, 1, 2}, Case{1, 0, 1, 2}, Case{2, 0, 0, 2}, Case{1, 4, 1, 5}}) {
        VaultKdf block = v1_block(kVault, k.view());
        block.v = c.v;
        block.epoch = c.stored;
        RekeyedKdf out = rekey(block, k, 20);
        EXPECT_EQ(out.block.v, 2u);
        EXPECT_EQ(out.block.epoch, c.to);
        ASSERT_EQ(out.block.prev.size(), 1u);
        EXPECT_EQ(out.block.prev[0].from, c.from);
        EXPECT_EQ(out.block.prev[0].to, c.to);
        // The key record and the proof link must name the same two epochs, since the walk needs
        // both for one step.
        EXPECT_EQ(out.block.rekey_proof[0].from, c.from);
        EXPECT_EQ(out.block.rekey_proof[0].epoch, c.to);
    }
}

TEST(BuildRekeyedKdf, RefusesWrongKeyBeforeBadRandomness) {
    SecretBytes k = test_key(1), wrong = test_key(2);
    VaultKdf block = v1_block(kVault, k.view());
    auto with_key = [&](const SecretBytes& current, SecretBytes new_key) {
        RekeyMaterial m = test_material(3);
        m.key = std::move(new_key);
        return error_text([&] {
            build_rekeyed_kdf(kVault, block, current.view(), "correct horse battery staple", kRecoveryWords, kCheapCost, m);
        });
    };
    // This call breaks both rules, and the wrong current key is reported first.
    EXPECT_EQ(with_key(wrong, SecretBytes(32)), "rekey_wrong_key");
    EXPECT_EQ(with_key(k, SecretBytes(32)), "rekey_bad_randomness");
    // A new key equal to the current one is refused too, as the re-key would change nothing.
    EXPECT_EQ(with_key(k, k.clone()), "rekey_bad_randomness");
    // An epoch that cannot advance is refused rather than wrapped to 0.
    block.v = 2;
    block.epoch = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(with_key(k, test_key(4)), "rekey_epoch_exhausted");
}

TEST(BuildRekeyedKdf, NewBlockShape) {
    SecretBytes k = test_key(1);
    VaultKdf block = v1_block(kVault, k.view());
    // The old block has a device wrap and an empty pass wrap; neither may be carried over.
    block.wraps = Json{{"device", Json{{"kept", false}}}, {"pass", Json::object()}};
    // A member this build does not know has to survive the re-key.
    block.extra = Json{{"future", 1}};
    RekeyedKdf first = rekey(block, k, 10);
    // The second re-key starts from the first one's block and key, so the lists have something to
    // carry over.
    RekeyedKdf second = rekey(first.block, first.key, 40);

    const VaultKdf& b = second.block;
    ASSERT_TRUE(b.wraps.is_object());
    std::vector<std::string> kinds;
    for (auto it = b.wraps.begin(); it != b.wraps.end(); ++it) kinds.push_back(it.key());
    // A re-key writes fresh wraps for the passphrase and the recovery words and drops other kinds,
    // here the device wrap.
    EXPECT_EQ(kinds, (std::vector<std::string>{"pass", "recovery"}));
    EXPECT_EQ(b.extra, block.extra);
    EXPECT_EQ(b.updated_at, "2026-05-01T10:00:00Z");
    ASSERT_EQ(b.prev.size(), 2u);
    ASSERT_EQ(b.rekey_proof.size(), 2u);
    EXPECT_EQ(b.prev[0].ct, first.block.prev[0].ct);  // old lists carried over, one record appended
    // 16 characters are the 12-byte nonce in base64. The 64 characters below are 48 bytes: the
    // 32-byte old key and the 16-byte GCM tag.
    EXPECT_EQ(b.prev[1].nonce.size(), 16u);
    EXPECT_EQ(b.prev[1].ct.size(), 64u);
    EXPECT_EQ(b.prev[1].at, "2026-05-01T10:00:00Z");
    EXPECT_EQ(b.rekey_proof[1].proof.size(), 44u);
    // The keyCheck belongs to the new key of the second re-key, not to the one it replaced.
    EXPECT_EQ(b.key_check, compute_key_check(kVault, test_key(40).view()));
    EXPECT_EQ(block.wraps.size(), 2u);  // the caller's block is untouched
    EXPECT_EQ(block.v, 1u);

    // The wraps open with the new secrets at the new epoch, to the new key.
    SecretBytes opened = open_wrap(kVault, "pass", b, *read_wrap(b, "pass"), "correct horse battery staple");
    EXPECT_TRUE(constant_time_equal(opened.view(), second.key.view()));
    SecretBytes recovered = open_wrap(kVault, "recovery", b, *read_wrap(b, "recovery"), kRecoveryWords);
    EXPECT_TRUE(constant_time_equal(recovered.view(), second.key.view()));

    // The walk reaches every key back to the first; the serialised block reads back the same.
    HeldKeys held = walk_rekey_chain(kVault, *parse_vault_kdf(serialize_vault_kdf(b)), second.key.view());
    // Two re-keys give three keys, at epochs 3, 2 and 1.
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[1].epoch, 2u);
    EXPECT_TRUE(constant_time_equal(held[1].key.view(), first.key.view()));
    EXPECT_EQ(held[2].epoch, 1u);
    EXPECT_TRUE(constant_time_equal(held[2].key.view(), k.view()));
}

TEST(BuildRekeyedKdf, ThreeRekeysVerifyAndATamperedLinkIsRefused) {
    SecretBytes k1 = test_key(1);
    RekeyedKdf r2 = rekey(v1_block(kVault, k1.view()), k1, 2);
    RekeyedKdf r3 = rekey(r2.block, r2.key, 3);
    RekeyedKdf r4 = rekey(r3.block, r3.key, 4);
    HeldKeys held = walk_rekey_chain(kVault, r4.block, r4.key.view());
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(held[3].epoch, 1u);

    // A device still at epoch 3 accepts the block of epoch 4.
    HeldKeys device;
    // The device holds epochs 3 and 2 and has not seen the key of epoch 4.
    add_held_key(device, 3, r3.key.clone());
    add_held_key(device, 2, r2.key.clone());
    // False means a plain advance from the newest held key, with no rival key at the same epoch.
    EXPECT_FALSE(verify_rekey_link(kVault, device, r4.block));

    VaultKdf tampered = r4.block;
    // Links are appended, so index 1 is the step from 2 to 3, in the middle of the walk. Choosing
    // A or B makes sure that the character really changes.
    tampered.rekey_proof[1].proof[0] = tampered.rekey_proof[1].proof[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(error_text([&] { walk_rekey_chain(kVault, tampered, r4.key.view()); }), "vault_rekey_chain_broken");
    // The block is restored first so that the next refusal comes from the link at index 2 alone.
    // That is the step from 3 to 4, the one the device checks with its own key.
    tampered = r4.block;
    tampered.rekey_proof[2].proof[0] = tampered.rekey_proof[2].proof[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(error_text([&] { verify_rekey_link(kVault, device, tampered); }), "vault_rekey_unverified");
}

TEST(ResealItems, MovesOlderItemsToTheCurrentKey) {
    SecretBytes k7 = test_key(7);
    // The starting block is at epoch 7 with no earlier chain, so the walk after the re-key yields
    // the keys of epochs 8 and 7 and stops.
    RekeyedKdf r = build_rekeyed_kdf(kVault, [&] {
        VaultKdf b = v1_block(kVault, k7.view());
        b.v = 2;
        b.epoch = 7;
        return b;
    }(), k7.view(), "correct horse battery staple", kRecoveryWords, kCheapCost, test_material(8));
    HeldKeys held = walk_rekey_chain(kVault, r.block, r.key.view());
    ASSERT_EQ(held.size(), 2u);

    // The blanks around the url and the accented letter must come through unchanged, both in the
    // data and in the index.
    const Json old_data = Json{{"url", " https://a.example "}, {"username", "ann"}, {"password", "pw\u00e9"}};
    const Json pass_data = Json{{"credentialId", "AARBQzMONluMUJxQMD0THd"}, {"rpId", "a.example"}, {"loginId", "L1"}};
    const Json cur_data = Json{{"note", "current"}};
    std::vector<ResealItem> items = {
        reseal_item("old", seal_item(k7, "old", meta_of("password", "Old"), old_data), 1),
        reseal_item("cur", seal_item(r.key, "cur", meta_of("note", "Cur"), cur_data), 2),
        reseal_item("gone", deleted_item_payload(), 3),
        reseal_item("pk", seal_item(k7, "pk", meta_of("passkey", "Pk"), pass_data), 4),
    };
    // Results stand at the positions of their items. An empty one means nothing to write: "cur" is
    // already under the newest key and "gone" has no fields to seal.
    auto out = reseal_items(kVault, held, items);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FALSE(out[1]);
    EXPECT_FALSE(out[2]);
    ASSERT_TRUE(out[0]);
    ASSERT_TRUE(out[3]);

    ItemPayload p = parse_item_payload(*out[0]);
    EXPECT_EQ(p.version, 1);
    // The nonces are the ones passed in with the item, so the caller is responsible for giving
    // fresh ones.
    EXPECT_EQ(p.fields->n, encode_base64(std::span<const std::byte>(items[0].data_nonce)));
    EXPECT_EQ(p.fields->mn, encode_base64(std::span<const std::byte>(items[0].meta_nonce)));
    auto opened = open_item_with_held_keys(held, kVault, "old", p.fields->n, p.fields->c, p.fields->mn, p.fields->mc);
    ASSERT_TRUE(opened);
    // Opening reports which held key worked; 8 shows that the item left the key of epoch 7.
    EXPECT_EQ(opened->epoch, 8u);
    EXPECT_EQ(opened->data, old_data);
    EXPECT_EQ(opened->meta["name"], "Old");
    EXPECT_EQ(opened->meta["u"], Json::array({" https://a.example "}));
    // The old key no longer opens it.
    HeldKeys only_old;
    add_held_key(only_old, 7, k7.clone());
    // This rules out a payload that was merely copied or sealed again under its old key.
    EXPECT_FALSE(open_item_with_held_keys(only_old, kVault, "old", p.fields->n, p.fields->c, p.fields->mn, p.fields->mc));

    EXPECT_EQ(parse_item_payload(*out[3]).version, 2);  // passkey items keep version 2
}

TEST(ResealItems, FailsWholeCallOnAnUnreadableItem) {
    SecretBytes k1 = test_key(1);
    RekeyedKdf r = rekey(v1_block(kVault, k1.view()), k1, 2);
    HeldKeys held = walk_rekey_chain(kVault, r.block, r.key.view());
    // This key is not in the held list, so nothing sealed under it can be opened.
    SecretBytes stranger = test_key(99);
    const Json data = Json{{"x", 1}};

    auto fails = [&](std::vector<ResealItem> items) {
        return error_text([&] { reseal_items(kVault, held, items); });
    };
    ResealItem first = reseal_item("a", seal_item(k1, "a", meta_of("note", "A"), data), 1);
    // The unreadable item stands between two good ones. The error names it by id, and since the
    // call throws, the caller gets no partial result for "a".
    EXPECT_EQ(fails({first, reseal_item("b", seal_item(stranger, "b", meta_of("note", "B"), data), 2),
                     reseal_item("c", seal_item(k1, "c", meta_of("note", "C"), data), 3)}),
              "sweep_item_unreadable:b");
    EXPECT_EQ(fails({first, reseal_item("j", "{not json", 2)}), "sweep_item_unreadable:j");
    // The ciphertext is genuine and its key is held, but it was sealed for another id, so the AAD
    // does not match.
    EXPECT_EQ(fails({reseal_item("moved", seal_item(k1, "elsewhere", meta_of("note", "M"), data), 1)}),
              "sweep_item_unreadable:moved");

    // Version 2 is written only for passkey items.
    auto version2 = [&](const std::string& id, const Json& meta) {
        // The nonces and ciphertexts are kept and only the version becomes 2. The item still
        // decrypts, so a refusal comes from the mismatch between the version and the type in its
        // metadata.
        ItemPayload p = parse_item_payload(seal_item(k1, id, meta, data));
        return reseal_item(id, build_item_payload(p.fields->n, p.fields->c, p.fields->mn, p.fields->mc, "passkey"), 5);
    };
    EXPECT_EQ(fails({version2("pw", meta_of("password", "P"))}), "sweep_item_unreadable:pw");
    EXPECT_EQ(fails({version2("untyped", Json{{"name", "U"}})}), "sweep_item_unreadable:untyped");
    // The same construction with a passkey type is accepted, which shows that the helper itself
    // does not cause the two refusals.
    EXPECT_EQ(reseal_items(kVault, held, std::vector<ResealItem>{version2("pk", meta_of("passkey", "K"))}).size(), 1u);
}

TEST(PythonCrossCheck, RekeyedBlockAndResealedItemsCheckOutInPython) {
    SecretBytes k1 = test_key(1);
    RekeyedKdf r2 = rekey(v1_block(kVault, k1.view()), k1, 2);
    RekeyedKdf r3 = rekey(r2.block, r2.key, 3);
    HeldKeys held = walk_rekey_chain(kVault, r3.block, r3.key.view());

    Json items = Json::array();
    std::vector<ResealItem> reseal;
    for (int i = 0; i < 3; ++i) {
        std::string id = "item-" + std::to_string(i);
        Json data = {{"secret", "s\u00e9cr\u00e8t " + std::to_string(i)}, {"n", i}};
        // Item 0 is under the key of epoch 1 and the other two are under that of epoch 2. None is
        // under the current epoch 3, so each must produce a new payload.
        const SecretBytes& under = i == 0 ? k1 : r2.key;
        reseal.push_back(reseal_item(id, seal_item(under, id, meta_of("note", "Name " + id), data), 10 + i));
        items.push_back({{"id", id}, {"data", data}, {"name", "Name " + id}});
    }
    auto out = reseal_items(kVault, held, reseal);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(out[i]);
        // The plain data stays beside the new payload, so the script can decrypt one and compare
        // it with the other.
        items[i]["payload"] = *out[i];
    }
    Json expect_held = Json::array();
    // Each entry is a pair of epoch and key, in walk order, for the script to compare with its own
    // walk.
    for (const HeldKey& h : held) expect_held.push_back({std::to_string(h.epoch), encode_base64(h.key.view())});
    Json c = {{"vaultId", kVault}, {"block", serialize_vault_kdf(r3.block)}, {"newKey", encode_base64(r3.key.view())},
              {"oldKey", encode_base64(r2.key.view())}, {"expectHeld", expect_held}, {"items", items}};

    // The process id keeps test runs at the same time from overwriting each other's file.
    auto path = std::filesystem::temp_directory_path() / ("zolvet-chain-" + std::to_string(::getpid()) + ".json");
    {
        // The inner block closes the stream, which flushes the text to disk before Python opens
        // it.
        std::ofstream f(path, std::ios::binary);
        f << compact_json(c);
    }
    std::string cmd = std::string("/usr/bin/python3 ") + ZOLVET_CHAIN_VECTOR_SCRIPT + " verify " + path.string();
    int rc = std::system(cmd.c_str());
    // The file is removed before the result is checked, so a failed comparison leaves nothing
    // behind.
    std::filesystem::remove(path);
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zolvet::vault_core
