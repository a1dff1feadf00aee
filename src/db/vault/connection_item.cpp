/*
 * Turns vault items of database connections into records to write, views to show and settings to
 * connect with, working on JSON values alone. A save or password change passes its data through
 * validate_db_connection_item, wraps it in a record, and has decode_put_record turn that into the
 * typed write. A connect takes db_vault_item_to_config instead, which merges the stored item with
 * the caller's config. Failures leave as Error, except in the argument decoder at the end, which
 * throws DecodeFailure.
 */
#include "db/vault/connection_item.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/white_space.h"

namespace zolvet::db_vault {
namespace {

// Returns a pointer into `object`, valid only while that object lives unchanged. A null value
// still counts as a member here.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Treats an explicit null like a missing key, for fields where null means "not given".
const Json* present(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && !v->is_null() ? v : nullptr;
}

// Modes weaker than "require": they may connect without TLS, which an item
// marked `ssl` does not allow.
bool below_require(const Json& mode) {
    // A mode that is not a string is left for the settings reader to judge. Text is trimmed and
    // lower-cased first, so " Prefer " counts as "prefer".
    if (!mode.is_string()) return false;
    std::string text(trim_white_space(mode.get_ref<const std::string&>()));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text == "disable" || text == "allow" || text == "prefer";
}

}  // namespace

void check_db_connection_type(const Json& item) {
    const Json* type = member(item, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != kDbConnectionType) {
        throw Error("not_a_db_connection");
    }
}

Json validate_db_connection_item(Json data, PasswordAction action, const std::optional<std::string>& password,
                                 const Json* stored_data) {
    if (!data.is_object()) throw Error("data must be an object");
    // Dropped before the action is looked at, so a password placed inside `data` cannot get round
    // "keep" or "forget".
    data.erase("password");
    switch (action) {
        case PasswordAction::Set:
            if (!password) throw Error("password_required");
            data["password"] = *password;
            break;
        case PasswordAction::Keep:
            if (stored_data) {
                const Json* kept = member(*stored_data, "password");
                // With no string password stored, "keep" writes none and raises no error.
                if (kept && kept->is_string()) data["password"] = *kept;
            }
            break;
        case PasswordAction::Forget:
            break;
    }
    return data;
}

Json db_vault_connection_public(Json item) {
    bool has_password = false;
    if (item.is_object()) {
        auto data = item.find("data");
        // The erase count says whether the key was there, so a password that is null or empty
        // still gives true.
        if (data != item.end() && data->is_object()) has_password = data->erase("password") > 0;
        item["hasPassword"] = has_password;
    }
    return item;
}

Json save_record(const Json& item, Json data) {
    Json record = Json::object();
    record["type"] = kDbConnectionType;
    const Json* name = member(item, "name");
    record["name"] = name ? *name : Json("");
    record["data"] = std::move(data);
    for (std::string_view key : {"id", "sync", "favorite"}) {
        // Null values are left out, so the decoder sees an absent field rather than a null.
        if (const Json* v = present(item, key)) record[std::string(key)] = *v;
    }
    return record;
}

Json set_password_record(const std::string& id, const Json& stored, Json data) {
    Json record = Json::object();
    // The id is the caller's argument, not one read from `stored`, and makes the write address
    // that item.
    record["id"] = id;
    record["type"] = kDbConnectionType;
    const Json* name = member(stored, "name");
    record["name"] = name ? *name : Json("");
    record["data"] = std::move(data);
    for (std::string_view key : {"sync", "favorite"}) {
        if (const Json* v = present(stored, key)) record[std::string(key)] = *v;
    }
    return record;
}

vault::PutItem decode_put_record(const Json& record) {
    try {
        return lib::ArgDecoder<vault::PutItem>::decode(record);
    } catch (const lib::DecodeFailure& e) {
        throw Error(fmt::format("invalid connection: {}", e.what()));
    }
}

Json db_vault_item_to_config(const Json& config, const Json& item_data) {
    if (!config.is_object()) throw Error("config must be an object");
    // Tests for the key alone: even a null password returns the whole config unchanged, with the
    // caller's own host. db_connect_vault tests the same condition to decide whether to read the
    // vault, so the two must change together.
    if (config.contains("password")) return config;
    const Json* password = member(item_data, "password");
    if (!password || !password->is_string()) throw Error("db_password_required");

    // A caller could otherwise name its own server and receive the password
    // (a server may ask for it in the clear): everything that decides where
    // the password goes is the item's.
    Json out = Json::object();
    // Skips an absent member but copies a null one, which is why the TLS step below also checks
    // for null.
    auto copy = [&](std::string_view from, std::string_view to) {
        if (const Json* v = member(item_data, from)) out[std::string(to)] = *v;
    };
    copy("host", "host");
    copy("port", "port");
    copy("username", "user");
    out["password"] = *password;
    // The one setting the caller may choose; a null or missing value falls back to the item's
    // database.
    if (const Json* database = present(config, "database")) {
        out["database"] = *database;
    } else {
        copy("database", "database");
    }
    copy("sslMode", "sslMode");
    const Json* ssl = member(item_data, "ssl");
    // Must follow the copy of sslMode, which it corrects. With `ssl` true, "prefer" or no mode
    // becomes "require", while "verify-full" stays as stored. A value other than the boolean true,
    // such as the string "true", raises nothing.
    if (ssl && ssl->is_boolean() && ssl->get<bool>()) {
        auto mode = out.find("sslMode");
        if (mode == out.end() || mode->is_null() || below_require(*mode)) out["sslMode"] = "require";
    }
    copy("sslRootCert", "sslRootCert");
    copy("sslClientCert", "sslClientCert");
    copy("sslClientKey", "sslClientKey");
    return out;
}

}  // namespace zolvet::db_vault

namespace zolvet::lib {

db_vault::PasswordAction ArgDecoder<db_vault::PasswordAction>::decode(const Json& v) {
    auto by_name = [](const std::string& name) {
        if (name == "set") return db_vault::PasswordAction::Set;
        if (name == "keep") return db_vault::PasswordAction::Keep;
        if (name == "forget") return db_vault::PasswordAction::Forget;
        throw DecodeFailure(fmt::format("unknown variant `{}`, expected one of `set`, `keep`, `forget`", name));
    };
    if (v.is_string()) return by_name(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1) throw DecodeFailure("invalid value: map, expected map with a single key");
        auto only = v.begin();
        // The name is judged before the value: {"drop": 1} reports the unknown variant, {"set": 1}
        // the wrong type.
        db_vault::PasswordAction action = by_name(only.key());
        if (!only.value().is_null()) invalid_type(only.value(), "unit variant");
        return action;
    }
    invalid_type(v, "enum PasswordAction");
}

}  // namespace zolvet::lib
