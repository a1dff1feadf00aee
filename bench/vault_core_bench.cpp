// Throughput of sealing and opening a 1 MiB vault payload, and the time of
// one Argon2id derivation at the costs new wraps use (65,536 KiB, 3 passes,
// 1 lane), at the probe's costs, and with several lanes.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLVET_BENCH=ON
//   cmake --build build/bench --target vault_core_bench && build/bench/bench/vault_core_bench
#include <benchmark/benchmark.h>

#include "vault/crypto/aad.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_core {
namespace {

constexpr std::size_t kPayloadBytes = 1 << 20;

SecretBytes bench_key() {
    SecretBytes key(kKeySize);
    fill_random(key.span());
    return key;
}

// A JSON object whose compact text is about 1 MiB: one long string member.
Json payload() { return Json::object({{"title", "bench"}, {"notes", std::string(kPayloadBytes - 30, 'x')}}); }

void BM_SealJson1MiB(benchmark::State& state) {
    SecretBytes key = bench_key();
    Json value = payload();
    const std::string aad = item_aad("vault", "item");
    for (auto _ : state) {
        SealedEnvelope e = seal_vault_json(key.view(), aad, value);
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPayloadBytes));
}
BENCHMARK(BM_SealJson1MiB)->Unit(benchmark::kMillisecond);

void BM_OpenJson1MiB(benchmark::State& state) {
    SecretBytes key = bench_key();
    const std::string aad = item_aad("vault", "item");
    SealedEnvelope e = seal_vault_json(key.view(), aad, payload());
    for (auto _ : state) {
        Json v = vault_decrypt(key.view(), aad, e.nonce, e.ciphertext);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPayloadBytes));
}
BENCHMARK(BM_OpenJson1MiB)->Unit(benchmark::kMillisecond);

// The cipher alone, to show how much of the above is JSON and Base64.
void BM_Gcm1MiB(benchmark::State& state) {
    SecretBytes key = bench_key();
    std::vector<std::byte> plain(kPayloadBytes, std::byte{'x'});
    Nonce nonce = random_nonce();
    for (auto _ : state) {
        auto sealed = gcm_seal(key.view(), nonce, "aad", plain);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPayloadBytes));
}
BENCHMARK(BM_Gcm1MiB)->Unit(benchmark::kMillisecond);

void BM_Argon2id(benchmark::State& state) {
    const WrapCost cost{static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
                        static_cast<std::uint32_t>(state.range(2))};
    Salt salt = random_salt();
    for (auto _ : state) {
        SecretBytes kek = derive_kek(bytes_of("correct horse battery staple"), salt, cost);
        benchmark::DoNotOptimize(kek.data());
    }
}
BENCHMARK(BM_Argon2id)
    ->ArgNames({"mKiB", "t", "p"})
    ->Args({65536, 3, 1})   // the costs new wraps get
    ->Args({65536, 3, 4})   // the same with four lanes
    ->Args({19456, 1, 1})   // the timing probe
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpenWrapDefaultCosts(benchmark::State& state) {
    SecretBytes key = bench_key();
    const std::string check = compute_key_check("vault", key.view());
    Wrap wrap = seal_wrap(1, 1, "vault", "pass", "correct horse battery staple", key.view(), {65536, 3, 1}, "t",
                          random_salt(), random_nonce());
    for (auto _ : state) {
        SecretBytes opened = open_wrap("vault", "pass", 1, 1, check, wrap, "correct horse battery staple");
        benchmark::DoNotOptimize(opened.data());
    }
}
BENCHMARK(BM_OpenWrapDefaultCosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zolvet::vault_core

BENCHMARK_MAIN();
