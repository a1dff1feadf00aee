// Turns one of the user's schemas into a JSON document of random but
// plausible data. Called on the mock server's request thread; keeps no state
// between calls and never changes the dataset it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mock/schema/schema_records.h"

namespace zolvet::schema_mock {

// Limits that keep one schema from exhausting memory or time: no array holds
// more than kMaxArrayItems elements, and one document holds at most
// kMaxGeneratedValues values in at most about kMaxGeneratedBytes of text,
// made from at most kMaxGeneratedBytes of the schema's own texts (the
// values, enum entries and names its leaves read, also when what they give
// is short). Once one is spent generation stops: the members and elements
// not yet generated are left out and the document is closed as valid JSON.
inline constexpr std::size_t kMaxArrayItems = 1000;
inline constexpr std::size_t kMaxGeneratedValues = 100000;
inline constexpr std::size_t kMaxGeneratedBytes = 16 * 1024 * 1024;

struct GenerationLimits {
    std::size_t max_array_items = kMaxArrayItems;
    std::size_t max_values = kMaxGeneratedValues;
    std::size_t max_bytes = kMaxGeneratedBytes;  // written, and read from the schema's texts
};

// The generated document for `schema_id` as compact JSON, or an object with
// the member `error` when no schema has that id. Never fails.
std::string schema_mock_body(std::string_view schema_id, const SchemasDataset& dataset,
                             const GenerationLimits& limits = {});

// The building blocks, exposed for their own tests.
std::string expand_templates(std::string_view text);
Json coerce_to_type(std::string_view type, std::string_view text);
std::string random_uuid();

}  // namespace zolvet::schema_mock
