// Reading of the mock dataset from command arguments. Every record is an
// object with camelCase keys (unknown keys ignored) or an array of its
// members in declared order; any fault refuses the whole dataset with the
// reader's message, so a dataset is never partly installed.
#pragma once

#include "lib/args.h"
#include "mock/schema/schema_records.h"
#include "mock/server/dataset.h"

namespace zolvet::lib {

template <>
struct ArgDecoder<mock_server::KeyValue> {
    static mock_server::KeyValue decode(const Json& v);
};
template <>
struct ArgDecoder<mock_server::MockExample> {
    static mock_server::MockExample decode(const Json& v);
};
template <>
struct ArgDecoder<mock_server::MockRoute> {
    static mock_server::MockRoute decode(const Json& v);
};
template <>
struct ArgDecoder<mock_server::MockDataset> {
    static mock_server::MockDataset decode(const Json& v);
};
template <>
struct ArgDecoder<schema_mock::SchemaNode> {
    static schema_mock::SchemaNode decode(const Json& v);
};
template <>
struct ArgDecoder<schema_mock::SchemaItem> {
    static schema_mock::SchemaItem decode(const Json& v);
};
template <>
struct ArgDecoder<schema_mock::SchemasDataset> {
    static schema_mock::SchemasDataset decode(const Json& v);
};

}  // namespace zolvet::lib
