// Re-sealing 5,000 items at a new key epoch: the items are sealed under the
// epoch-1 key, the vault is re-keyed (one new key block with default-sized
// items, cheap wrap costs so the figure is the re-sealing), the chain is
// walked, and every item is opened with the held keys and sealed again under
// the new key with a rebuilt index. Also the walk of a 20-link chain.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLVET_BENCH=ON
//   cmake --build build/bench --target vault_rekey_bench && build/bench/bench/vault_rekey_bench
#include <benchmark/benchmark.h>

#include "vault/crypto/aad.h"
#include "vault/crypto/envelope.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_core {
namespace {

constexpr std::string_view kVault = "0191d3a4-5b6c-7d8e-9f00-112233445566";
constexpr WrapCost kCheap{8, 1, 1};
constexpr std::string_view kWords = "abandon ability able about above absent absorb abstract absurd abuse access accident";

SecretBytes fresh_key() {
    SecretBytes key(kKeySize);
    fill_random(key.span());
    return key;
}

RekeyMaterial material() {
    RekeyMaterial m;
    m.rekey_time = "2026-05-01T10:00:00Z";
    m.key = fresh_key();
    fill_random(m.pass_wrap_salt);
    fill_random(m.recovery_wrap_salt);
    fill_random(m.pass_wrap_nonce);
    fill_random(m.recovery_wrap_nonce);
    fill_random(m.prev_key_nonce);
    return m;
}

VaultKdf first_block(const SecretBytes& key) {
    VaultKdf b;
    b.key_check = compute_key_check(kVault, key.view());
    b.updated_at = "2026-01-01T00:00:00Z";
    return b;
}

// A password item of typical size, sealed as the vault store writes it.
ResealItem make_item(const SecretBytes& key, int i) {
    std::string id = "item-" + std::to_string(i);
    Json meta = {{"type", "password"}, {"name", "Account " + std::to_string(i)}, {"rev", 1},
                 {"createdAt", "2026-01-01T00:00:00Z"}, {"sync", "inherit"}, {"favorite", false}};
    Json data = {{"url", "https://site" + std::to_string(i) + ".example/login"}, {"username", "user" + std::to_string(i)},
                 {"password", "correct horse battery staple " + std::to_string(i)}, {"notes", std::string(200, 'n')},
                 {"folder", "Work"}};
    SealedEnvelope d = seal_vault_json(key.view(), item_aad(kVault, id), data);
    SealedEnvelope m = seal_vault_json(key.view(), item_meta_aad(kVault, id), build_item_index(meta, data));
    ResealItem item{id, build_item_payload(d.nonce, d.ciphertext, m.nonce, m.ciphertext, "password"), {}, {}};
    fill_random(item.data_nonce);
    fill_random(item.meta_nonce);
    return item;
}

void BM_Reseal5000ItemsAtNewEpoch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    SecretBytes old_key = fresh_key();
    std::vector<ResealItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) items.push_back(make_item(old_key, i));
    VaultKdf block = first_block(old_key);
    for (auto _ : state) {
        RekeyedKdf next = build_rekeyed_kdf(kVault, block, old_key.view(), "correct horse battery staple", kWords, kCheap,
                                            material());
        HeldKeys held = walk_rekey_chain(kVault, next.block, next.key.view());
        auto out = reseal_items(kVault, held, items);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_Reseal5000ItemsAtNewEpoch)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_WalkChainOf20(benchmark::State& state) {
    SecretBytes key = fresh_key();
    VaultKdf block = first_block(key);
    for (int i = 0; i < 20; ++i) {
        RekeyedKdf next = build_rekeyed_kdf(kVault, block, key.view(), "correct horse battery staple", kWords, kCheap,
                                            material());
        block = std::move(next.block);
        key = std::move(next.key);
    }
    for (auto _ : state) {
        HeldKeys held = walk_rekey_chain(kVault, block, key.view());
        benchmark::DoNotOptimize(held);
    }
}
BENCHMARK(BM_WalkChainOf20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zolvet::vault_core

BENCHMARK_MAIN();
