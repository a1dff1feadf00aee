/*
 * Walks a JSON value and its schema together, depth first, and returns the text of the first
 * mismatch. validate_tool_arguments copies the starting path into one string that the whole walk
 * shares. check tests type and enum, passes objects to check_object and goes through array
 * elements itself; both call check again for nested values. Each step down appends to the path and
 * cuts it back afterwards, so a message is built while the path still names the value at fault.
 */
#include "mcp/dispatch/schema_check.h"

#include <fmt/format.h>

namespace zolvet::mcp {

namespace {

std::optional<std::string> check(const Json& schema, const Json& value, std::string& path);

// `type` as one name or a list of names; another kind is not checked.
bool type_accepts(const Json& type, const Json& value) {
    if (type.is_string()) return schema_type_matches(type.get_ref<const std::string&>(), value);
    if (!type.is_array()) return true;
    // Entries that are not strings are skipped, so an empty list, or one without a matching name,
    // rejects the value.
    for (const Json& name : type) {
        if (name.is_string() && schema_type_matches(name.get_ref<const std::string&>(), value)) return true;
    }
    return false;
}

bool enum_accepts(const Json& allowed, const Json& value) {
    if (!allowed.is_array()) return true;
    for (const Json& candidate : allowed) {
        if (json_equal(candidate, value)) return true;
    }
    return false;
}

std::string with_path(const std::string& path, std::string_view what) { return fmt::format("{}{}", path, what); }

std::optional<std::string> check_object(const Json& schema, const Json& value, std::string& path) {
    auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
        for (const Json& name : *required) {
            std::string key = name.is_string() ? name.get<std::string>() : std::string();
            if (!value.contains(key)) return fmt::format("{}.{} is missing", path, key);
        }
    }
    auto properties = schema.find("properties");
    const bool have_properties = properties != schema.end() && properties->is_object();
    auto additional = schema.find("additionalProperties");
    // Only a literal false closes the object; a schema given here is not applied. Closed and
    // without a properties object, it accepts no member at all.
    if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
        for (const auto& [key, member] : value.items()) {
            if (!have_properties || !properties->contains(key)) return fmt::format("{}.{} is not in the schema", path, key);
        }
    }
    if (!have_properties) return std::nullopt;
    for (const auto& [name, property_schema] : properties->items()) {
        auto member = value.find(name);
        if (member == value.end()) continue;
        // With path "$" and name "filters" the nested check sees "$.filters", then the path is cut
        // back to one character. The violation owns its text, so the cut cannot change it.
        const std::size_t mark = path.size();
        path.append(".").append(name);
        auto violation = check(property_schema, *member, path);
        path.resize(mark);
        if (violation) return violation;
    }
    return std::nullopt;
}

std::optional<std::string> check(const Json& schema, const Json& value, std::string& path) {
    if (!schema.is_object()) return std::nullopt;
    auto type = schema.find("type");
    if (type != schema.end() && !type_accepts(*type, value)) return with_path(path, " has the wrong type");
    auto allowed = schema.find("enum");
    if (allowed != schema.end() && !enum_accepts(*allowed, value)) return with_path(path, " is not one of the allowed values");
    if (value.is_object()) return check_object(schema, value, path);
    auto items = schema.find("items");
    // An `items` that is not an object accepts each element, because check returns at once for
    // such a schema.
    if (value.is_array() && items != schema.end()) {
        std::size_t index = 0;
        for (const Json& element : value) {
            const std::size_t mark = path.size();
            fmt::format_to(std::back_inserter(path), "[{}]", index++);
            auto violation = check(*items, element, path);
            path.resize(mark);
            if (violation) return violation;
        }
    }
    return std::nullopt;
}

}  // namespace

bool schema_type_matches(std::string_view type_name, const Json& value) {
    if (type_name == "null") return value.is_null();
    if (type_name == "boolean") return value.is_boolean();
    // The reader keeps a number written with a fraction or an exponent, or
    // beyond 64 bits, as a floating-point value.
    if (type_name == "integer") return value.is_number_integer();
    // Integers count as numbers too: 3 passes both "integer" and "number", 3.5 only "number".
    if (type_name == "number") return value.is_number();
    if (type_name == "string") return value.is_string();
    if (type_name == "array") return value.is_array();
    if (type_name == "object") return value.is_object();
    return true;
}

std::optional<std::string> validate_tool_arguments(const Json& schema, const Json& value, std::string_view path) {
    std::string walking(path);
    return check(schema, value, walking);
}

}  // namespace zolvet::mcp
