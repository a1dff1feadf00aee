// Base64 of bulk pieces (4 MiB and 64 KiB, the sizes of upload pieces and
// tunnel parts), encoding into and decoding from caller buffers, beside
// OpenSSL's block coder on the same bytes as a reference.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"

namespace {

std::string random_bytes(std::size_t n) {
    std::mt19937_64 random(3);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

void BM_Encode(benchmark::State& state) {
    const std::string bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
    std::string out(zolvet::base64_encoded_size(bytes.size()), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zolvet::encode_base64_to(bytes, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeOpenSsl(benchmark::State& state) {
    const std::string bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
    std::string out(zolvet::base64_encoded_size(bytes.size()) + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<int>(bytes.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Decode(benchmark::State& state) {
    const std::string text = zolvet::encode_base64(random_bytes(static_cast<std::size_t>(state.range(0))));
    std::vector<std::byte> out(zolvet::base64_decoded_capacity(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zolvet::decode_base64_into(text, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_DecodeOpenSsl(benchmark::State& state) {
    const std::string text = zolvet::encode_base64(random_bytes(static_cast<std::size_t>(state.range(0))));
    std::vector<unsigned char> out(zolvet::base64_decoded_capacity(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

BENCHMARK(BM_Encode)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_EncodeOpenSsl)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_Decode)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_DecodeOpenSsl)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
