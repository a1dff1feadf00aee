// Asset table: the lookup alone, and lookup + Brotli decode of a 1 MiB
// script, in a table of 239 entries like the interface's.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <random>
#include <string>
#include <vector>

#include "generated/assets.h"
#include "generated/perfect_hash.h"

namespace {

using namespace zolvet::generated;

// Minified-looking JavaScript: short identifiers and repeated idioms, so it
// compresses about as well as a real bundle.
std::string make_script(std::size_t size) {
    std::mt19937 rng(42);
    const char* idioms[] = {"function(", "return ", "const ", "=>{", "this.", ".prototype.", "null", "void 0",
                            "Object.assign(", "new Promise(", "await ", ";", ",", "){", "}", "===", "!=="};
    std::string out;
    out.reserve(size + 64);
    while (out.size() < size) {
        out += idioms[rng() % std::size(idioms)];
        std::string ident;
        for (unsigned n = 1 + rng() % 3; n > 0; --n) ident.push_back(static_cast<char>('a' + rng() % 26));
        out += ident;
        if (rng() % 7 == 0) out += std::to_string(rng() % 10000);
    }
    out.resize(size);
    return out;
}

std::string compress(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

struct Fixture {
    std::vector<std::string> keys, streams;
    std::vector<std::size_t> sizes;
    std::vector<EmbeddedAsset> entries;
    PerfectHash ph;
    std::size_t script_compressed = 0;

    Fixture() {
        const std::string script = make_script(1 << 20);
        keys.push_back("/static/js/main.4f1c2a.js");
        streams.push_back(compress(script));
        sizes.push_back(script.size());
        script_compressed = streams.back().size();
        for (int i = 0; i < 238; ++i) {
            keys.push_back("/static/js/" + std::to_string(i) + ".chunk.js");
            std::string small = make_script(256);
            streams.push_back(compress(small));
            sizes.push_back(small.size());
        }
        ph = *build_perfect_hash(keys);
        for (std::size_t slot = 0; slot < keys.size(); ++slot) {
            std::size_t k = ph.order[slot];
            entries.push_back({keys[k], streams[k], sizes[k]});
        }
    }
    AssetTable table() const { return AssetTable(entries, ph.displacements, ph.seed); }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_Lookup(benchmark::State& state) {
    AssetTable t = fixture().table();
    for (auto _ : state) benchmark::DoNotOptimize(t.find("/static/js/main.4f1c2a.js"));
}
BENCHMARK(BM_Lookup);

void BM_LookupAndDecode1MiBScript(benchmark::State& state) {
    AssetTable t = fixture().table();
    state.counters["compressed_bytes"] = static_cast<double>(fixture().script_compressed);
    for (auto _ : state) benchmark::DoNotOptimize(t.get("/static/js/main.4f1c2a.js"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_LookupAndDecode1MiBScript)->Unit(benchmark::kMillisecond);

void BM_ServeScriptRequest(benchmark::State& state) {
    AssetTable t = fixture().table();
    for (auto _ : state) benchmark::DoNotOptimize(serve_asset(t, "/static/js/main.4f1c2a.js", "zolvet-app://localhost"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_ServeScriptRequest)->Unit(benchmark::kMillisecond);

void BM_ServeIndexOfEmbeddedTable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(serve_asset("/"));
}
BENCHMARK(BM_ServeIndexOfEmbeddedTable);

}  // namespace

BENCHMARK_MAIN();
