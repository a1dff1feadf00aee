// The user's schemas as the mock dataset carries them. Read by the dataset
// reader of the mock server; only read afterwards, by the generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolvet::schema_mock {

struct SchemaNode {
    std::optional<std::string> name;
    std::optional<std::string> type;  // none counts as "string"
    std::optional<std::string> value;  // may hold {{placeholders}}
    std::optional<std::string> ref_schema_id;
    std::vector<std::string> enum_values;
    std::optional<std::uint32_t> min_items;
    std::optional<std::uint32_t> max_items;
    std::vector<SchemaNode> children;
};

struct SchemaItem {
    std::string id;
    std::optional<std::string> root_type;
    std::vector<SchemaNode> nodes;
};

struct SchemasDataset {
    std::vector<SchemaItem> items;
};

}  // namespace zolvet::schema_mock
