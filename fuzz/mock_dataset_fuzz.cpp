// The mock dataset the interface sends: read, installed, and every schema
// generated. Input: a JSON text. Build as in mock_request_fuzz.cpp, then
//   build/fuzz/fuzz/mock_dataset_fuzz fuzz/corpus/mock_dataset -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "mock_server/dataset_reader.h"
#include "schema_mock/generator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet;
    auto json = try_parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json) return 0;
    mock_server::MockDataset dataset;
    try {
        dataset = lib::ArgDecoder<mock_server::MockDataset>::decode(*json);
    } catch (const lib::DecodeFailure&) {
        return 0;  // refused as a whole: the expected outcome for bad input
    }
    dataset = mock_server::normalize_dataset(std::move(dataset));
    for (const auto& item : dataset.schemas.items) {
        std::string body = schema_mock::schema_mock_body(item.id, dataset.schemas);
        if (!try_parse_strict(body)) __builtin_trap();  // the generator must always write JSON
    }
    return 0;
}
