/*
 * Decodes the mock dataset from JSON, one ArgDecoder per record. Each decoder wraps its value in a
 * Members view, which checks the record's shape and then fetches members by position or key, and
 * lists call the decoder of their element type in turn. A fault at any depth is thrown through all
 * the callers, so no partly filled record is returned.
 */
#include "mock/server/dataset_reader.h"

#include <algorithm>

namespace zolvet::lib {
namespace {

// A list announces its length before it is read: reserve no more than this
// much for it, whatever it claims.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

// The members of one record, by key from an object or by position from an
// array (missing tail elements count as absent).
class Members {
public:
    // Takes the record's name for error messages only. An array that is too long is refused, but a
    // short one passes and its missing members are left to the accessors.
    Members(const Json& value, std::string_view record, std::size_t member_count) : value_(value) {
        if (value.is_array()) {
            if (value.size() > member_count) {
                throw DecodeFailure(fmt::format("invalid length {}, expected struct {} with at most {} elements",
                                                value.size(), record, member_count));
            }
            return;
        }
        if (!value.is_object()) invalid_type(value, fmt::format("struct {}", record));
    }

    // Position `index` in array form, `key` in object form; nullptr when absent.
    const Json* find(std::size_t index, std::string_view key) const {
        // Short arrays are allowed, so the index is checked before use: position 4 of a
        // three-element array is absent.
        if (value_.is_array()) return index < value_.size() ? &value_[index] : nullptr;
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    // Only absence counts as missing; a null that is present goes to the decoder of `T`.
    template <class T>
    T required(std::size_t index, std::string_view key) const {
        const Json* v = find(index, key);
        if (!v) throw DecodeFailure(fmt::format("missing field `{}`", key));
        return ArgDecoder<T>::decode(*v);
    }

    // Absent gives the default; null is refused like any other wrong kind.
    template <class T>
    T with_default(std::size_t index, std::string_view key, T fallback) const {
        const Json* v = find(index, key);
        return v ? ArgDecoder<T>::decode(*v) : std::move(fallback);
    }

    // Absent and null both give none.
    template <class T>
    std::optional<T> optional(std::size_t index, std::string_view key) const {
        const Json* v = find(index, key);
        if (!v || v->is_null()) return std::nullopt;
        return ArgDecoder<T>::decode(*v);
    }

    // A list: absent gives an empty one; null and other kinds are refused.
    template <class T>
    std::vector<T> list(std::size_t index, std::string_view key) const {
        const Json* v = find(index, key);
        if (!v) return {};
        return read_list<T>(*v);
    }

    // Keeps "not given" apart from "given but empty": absent or null yields none, while [] yields
    // an empty list.
    template <class T>
    std::optional<std::vector<T>> optional_list(std::size_t index, std::string_view key) const {
        const Json* v = find(index, key);
        if (!v || v->is_null()) return std::nullopt;
        return read_list<T>(*v);
    }

    template <class T>
    static std::vector<T> read_list(const Json& v) {
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<T> out;
        // Caps only the first allocation. With 64-byte elements at most 16384 are reserved, and a
        // longer list is still read whole as the vector grows.
        out.reserve(std::min(v.size(), kMaxReserveBytes / sizeof(T)));
        for (const Json& element : v) out.push_back(ArgDecoder<T>::decode(element));
        return out;
    }

private:
    // Not a copy: the JSON value must outlive this view and the pointers `find` returns.
    const Json& value_;
};

}  // namespace

mock_server::KeyValue ArgDecoder<mock_server::KeyValue>::decode(const Json& v) {
    Members m(v, "KeyValue", 2);
    mock_server::KeyValue kv;
    kv.key = m.required<std::string>(0, "key");
    kv.value = m.required<std::string>(1, "value");
    return kv;
}

mock_server::MockExample ArgDecoder<mock_server::MockExample>::decode(const Json& v) {
    // The count must match the positions read below, and these are part of the array form: a new
    // member belongs at the end, or existing arrays would be read into the wrong fields.
    Members m(v, "MockExample", 11);
    mock_server::MockExample e;
    e.id = m.required<std::string>(0, "id");
    e.name = m.optional<std::string>(1, "name");
    // Absent gives 200, but an explicit null is refused, unlike for the optional members around
    // it.
    e.status = m.with_default<std::uint16_t>(2, "status", 200);
    e.headers = m.list<mock_server::KeyValue>(3, "headers");
    e.body = m.with_default<std::string>(4, "body", "");
    e.content_type = m.optional<std::string>(5, "contentType");
    e.match_query = m.optional_list<mock_server::KeyValue>(6, "matchQuery");
    e.match_headers = m.optional_list<mock_server::KeyValue>(7, "matchHeaders");
    // Null reads as none, which is_enabled() takes as enabled.
    e.enabled = m.optional<bool>(8, "enabled");
    e.source_type = m.optional<std::string>(9, "sourceType");
    e.schema_id = m.optional<std::string>(10, "schemaId");
    return e;
}

mock_server::MockRoute ArgDecoder<mock_server::MockRoute>::decode(const Json& v) {
    Members m(v, "MockRoute", 5);
    mock_server::MockRoute r;
    // May be left out only in object form; an array must still fill position 0, or `collectionId`
    // would shift into it.
    r.request_id = m.with_default<std::string>(0, "requestId", "");
    r.collection_id = m.required<std::string>(1, "collectionId");
    r.method = m.required<std::string>(2, "method");
    r.path = m.required<std::string>(3, "path");
    // `lookup_path` is not read from the input; it stays empty until normalize_dataset fills it.
    r.examples = m.list<mock_server::MockExample>(4, "examples");
    return r;
}

mock_server::MockDataset ArgDecoder<mock_server::MockDataset>::decode(const Json& v) {
    Members m(v, "MockDataset", 2);
    mock_server::MockDataset d;
    d.routes = m.list<mock_server::MockRoute>(0, "routes");
    // Absent schemas leave the list empty. Null is passed on and refused, being neither an object
    // nor an array.
    if (const Json* schemas = m.find(1, "schemas")) d.schemas = ArgDecoder<schema_mock::SchemasDataset>::decode(*schemas);
    return d;
}

schema_mock::SchemaNode ArgDecoder<schema_mock::SchemaNode>::decode(const Json& v) {
    Members m(v, "SchemaNode", 8);
    schema_mock::SchemaNode n;
    n.name = m.optional<std::string>(0, "name");
    n.type = m.optional<std::string>(1, "type");
    n.value = m.optional<std::string>(2, "value");
    n.ref_schema_id = m.optional<std::string>(3, "refSchemaId");
    n.enum_values = m.list<std::string>(4, "enum");
    n.min_items = m.optional<std::uint32_t>(5, "minItems");
    n.max_items = m.optional<std::uint32_t>(6, "maxItems");
    // Calls this same decoder for each child, so the recursion goes as deep as the nodes are
    // nested.
    n.children = m.list<schema_mock::SchemaNode>(7, "children");
    return n;
}

schema_mock::SchemaItem ArgDecoder<schema_mock::SchemaItem>::decode(const Json& v) {
    Members m(v, "SchemaItem", 3);
    schema_mock::SchemaItem item;
    item.id = m.required<std::string>(0, "id");
    item.root_type = m.optional<std::string>(1, "rootType");
    item.nodes = m.list<schema_mock::SchemaNode>(2, "nodes");
    return item;
}

schema_mock::SchemasDataset ArgDecoder<schema_mock::SchemasDataset>::decode(const Json& v) {
    // With a single member, the array form needs two brackets: [[a, b]] holds two items, while [a,
    // b] is refused as two members.
    Members m(v, "SchemasDataset", 1);
    schema_mock::SchemasDataset d;
    d.items = m.list<schema_mock::SchemaItem>(0, "items");
    return d;
}

}  // namespace zolvet::lib
