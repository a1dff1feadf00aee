// The mock dataset the interface sends: read, installed, and every schema
// generated. Input: a JSON text. Whatever the schemas, the generator writes
// a JSON document. The generation runs with small limits of the same kinds
// as the server's (items per array, values, bytes written and read): every
// path, also the stop at a spent budget, is reached by small inputs, and one
// input costs milliseconds instead of the full budget of each of its schemas.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mock/schema/generator.h"
#include "mock/server/dataset_reader.h"

namespace {

constexpr zolvet::schema_mock::GenerationLimits kLimits{.max_array_items = 40, .max_values = 2000, .max_bytes = 64 * 1024};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet;
    auto json = try_parse_strict(fuzz::as_text(data, size));
    if (!json) return 0;
    mock_server::MockDataset dataset;
    try {
        dataset = lib::ArgDecoder<mock_server::MockDataset>::decode(*json);
    } catch (const lib::DecodeFailure&) {
        return 0;  // refused as a whole: the expected outcome for bad input
    }
    dataset = mock_server::normalize_dataset(std::move(dataset));
    for (const auto& item : dataset.schemas.items) {
        std::string body = schema_mock::schema_mock_body(item.id, dataset.schemas, kLimits);
        FUZZ_CHECK(try_parse_strict(body).has_value());
    }
    return 0;
}
