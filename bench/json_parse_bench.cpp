// Reading a frame that carries one 64 KiB piece as Base64 (a tunnelled
// request body's part, an upload's message), by the strict reader and by
// the JSON library's own parser, and a frame of small members only.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/base64.h"
#include "core/call_request.h"
#include "core/json.h"
#include "core/json_lenient.h"

namespace {

std::string piece_frame() {
    std::mt19937_64 random(5);
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return R"(["1","5","tunnel:t","req_chunk",{"rid":"r1","seq":3,"data_b64":")" + zolvet::encode_base64(bytes) +
           R"("}])";
}

std::string small_frame() {
    std::string text = "[";
    for (int i = 0; i < 2000; ++i) text += R"({"id":"rec-)" + std::to_string(i) + R"(","n":12345,"ok":true},)";
    text.back() = ']';
    return text;
}

void BM_StrictReader(benchmark::State& state, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(zolvet::parse_strict(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LibraryParser(benchmark::State& state, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(zolvet::Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A database server's JSON cell holding a 10 MB blob, read as the server
// reads it.
std::string blob_document() { return R"({"name":"blob","data":")" + std::string(10'000'000, 'Q') + R"(","n":1})"; }

void BM_LenientReader(benchmark::State& state, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(zolvet::parse_lenient(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LibraryLenientParser(benchmark::State& state, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(zolvet::Json::parse(text, nullptr, /*allow_exceptions=*/false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A call's value whose 20,000 members are each given twice (the caller
// refuses it, after it is read).
std::string repeated_members() {
    std::string text = "{";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20'000; ++i) text += "\"member-" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    text.back() = '}';
    return text;
}

void BM_RequestReader(benchmark::State& state, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(zolvet::parse_request_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A call line whose arguments hold 40,000 members, and beside it the call
// line of as many members at its top: read by the call reader, and by the
// library's parser for scale.
std::string wide_call(bool in_args) {
    std::string text = in_args ? R"({"id":1,"cmd":"c","args":{)" : R"({"id":1,"cmd":"c")";
    for (int i = 0; i < 40'000; ++i) {
        if (!in_args || i > 0) text += ',';
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + (in_args ? "}}" : "}");
}

void BM_CallReader(benchmark::State& state, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(zolvet::read_call_request(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_StrictReader, piece_frame, piece_frame());
BENCHMARK_CAPTURE(BM_LibraryParser, piece_frame, piece_frame());
BENCHMARK_CAPTURE(BM_StrictReader, small_members, small_frame());
BENCHMARK_CAPTURE(BM_LibraryParser, small_members, small_frame());

BENCHMARK_CAPTURE(BM_LenientReader, blob_document, blob_document());
BENCHMARK_CAPTURE(BM_LibraryLenientParser, blob_document, blob_document());

BENCHMARK_CAPTURE(BM_RequestReader, repeated_members, repeated_members());
BENCHMARK_CAPTURE(BM_LenientReader, repeated_members, repeated_members());
BENCHMARK_CAPTURE(BM_LibraryLenientParser, repeated_members, repeated_members());

BENCHMARK_CAPTURE(BM_CallReader, wide_arguments, wide_call(true));
BENCHMARK_CAPTURE(BM_LibraryParser, wide_arguments, wide_call(true));
BENCHMARK_CAPTURE(BM_CallReader, wide_call, wide_call(false));
BENCHMARK_CAPTURE(BM_LibraryParser, wide_call, wide_call(false));

BENCHMARK_MAIN();
