// The mock dataset the interface sends with mock_start and mock_reload: routes
// made from saved requests, their response examples, and the user's schemas.
// Kept in memory only; installed in normalised form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mock/schema/schema_records.h"

namespace zolvet::mock_server {

struct KeyValue {
    std::string key;
    std::string value;
};

struct MockExample {
    std::string id;
    std::optional<std::string> name;
    std::uint16_t status = 200;
    std::vector<KeyValue> headers;
    std::string body;
    std::optional<std::string> content_type;  // none: "application/json"
    std::optional<std::vector<KeyValue>> match_query;
    std::optional<std::vector<KeyValue>> match_headers;
    std::optional<bool> enabled;  // only false disables
    std::optional<std::string> source_type;
    std::optional<std::string> schema_id;

    bool is_enabled() const { return enabled.value_or(true); }
};

struct MockRoute {
    std::string request_id;
    std::string collection_id;
    std::string method;
    std::string path;
    std::vector<MockExample> examples;
    // normalize_path of `path` once more, as request paths are compared with
    // it; filled by normalize_dataset.
    std::string lookup_path;
};

struct MockDataset {
    std::vector<MockRoute> routes;
    schema_mock::SchemasDataset schemas;
};

// Trims Unicode white space, makes sure of a leading "/" and drops trailing
// ones; nothing else (no percent-decoding, no case change).
std::string normalize_path(std::string_view path);

// Every route's method upper-cased (full Unicode mapping) and its path
// normalised; everything else as it arrived, in its order.
MockDataset normalize_dataset(MockDataset dataset);

struct MockStatus {
    bool running = false;
    std::optional<std::uint16_t> port;
    std::size_t route_count = 0;
};

// {"running":..,"port":..,"baseUrl":..,"routeCount":..} in that order.
Json to_json(const MockStatus& status);

}  // namespace zolvet::mock_server
