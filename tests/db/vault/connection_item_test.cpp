/*
 * Checks how a stored database connection is validated, shown, written and merged into a
 * connection config, with most attention on its password. The tests feed JSON text to these
 * functions and compare compact JSON or the error text, so the order of keys in a result matters
 * too. The password may be replaced, kept or removed on a write, is hidden in the public view, and
 * is merged only together with the server it was stored for.
 */
#include "db/vault/connection_item.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace zolvet::db_vault {
namespace {

using zolvet::test::error_of;

Json parse(std::string_view text) { return Json::parse(text); }

// Answers the result as compact JSON, or the error's text.
template <class F>
std::string outcome(F&& work) {
    std::string out;
    // out is filled only when work returns, so an error leaves it empty. A JSON string keeps its
    // quotes in compact form and cannot be mistaken for an error text.
    std::string error = error_of([&] { out = to_compact(work()); });
    return error == "<no error>" ? out : error;
}

TEST(PasswordRule, SetKeepAndForget) {
    struct Case {
        std::string_view data;
        PasswordAction action;
        std::optional<std::string> password;
        std::optional<std::string_view> stored;
        std::string_view expected;
    };
    // With Keep, only the stored password is carried over: typed data with host "h" over a stored
    // host "x" and password "old" gives host "h" and password "old". Set without an argument is an
    // error, whereas an empty argument is a valid password.
    const Case cases[] = {
        // A password inside the data is always dropped.
        {R"({"host":"h","password":"typed"})", PasswordAction::Keep, std::nullopt, std::nullopt, R"({"host":"h"})"},
        {R"({"host":"h","password":"typed"})", PasswordAction::Forget, std::nullopt, R"({"password":"old"})",
         R"({"host":"h"})"},
        {R"({"host":"h","password":"typed"})", PasswordAction::Keep, std::nullopt, R"({"password":"old","host":"x"})",
         R"({"host":"h","password":"old"})"},
        // Only a string is carried over; stored data that is not an object keeps nothing.
        {R"({"host":"h"})", PasswordAction::Keep, std::nullopt, R"({"password":5})", R"({"host":"h"})"},
        {R"({"host":"h"})", PasswordAction::Keep, std::nullopt, "null", R"({"host":"h"})"},
        // "set" stores the argument untrimmed, the empty string included.
        {R"({"password":"typed"})", PasswordAction::Set, " pw ", R"({"password":"old"})", R"({"password":" pw "})"},
        {"{}", PasswordAction::Set, "", std::nullopt, R"({"password":""})"},
        {R"({"host":"h"})", PasswordAction::Set, std::nullopt, std::nullopt, "password_required"},
        {R"("text")", PasswordAction::Keep, std::nullopt, std::nullopt, "data must be an object"},
        {"null", PasswordAction::Set, "pw", std::nullopt, "data must be an object"},
    };
    for (const Case& c : cases) {
        std::optional<Json> stored;
        if (c.stored) stored = parse(*c.stored);
        EXPECT_EQ(outcome([&] {
                      // A null pointer means nothing is stored. Stored text "null" is a different
                      // case: it gives a pointer to a JSON null.
                      return validate_db_connection_item(parse(c.data), c.action, c.password,
                                                         stored ? &*stored : nullptr);
                  }),
                  c.expected)
            << c.data << " " << static_cast<int>(c.action);
    }
}

TEST(PublicView, HidesThePasswordAndTellsWhetherOneIsStored) {
    // hasPassword follows the presence of the key, not its value, so a null password still gives
    // true. Data that is not an object is passed through and gives false.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"id":"a","data":{"host":"h","password":"pw"}})", R"({"id":"a","data":{"host":"h"},"hasPassword":true})"},
        {R"({"id":"a","data":{"password":null}})", R"({"id":"a","data":{},"hasPassword":true})"},
        {R"({"id":"a","data":{"host":"h"}})", R"({"id":"a","data":{"host":"h"},"hasPassword":false})"},
        {R"({"id":"a","data":"password"})", R"({"id":"a","data":"password","hasPassword":false})"},
        {R"({"id":"a"})", R"({"id":"a","hasPassword":false})"},
    };
    for (const auto& [item, expected] : cases) {
        EXPECT_EQ(to_compact(db_vault_connection_public(parse(item))), expected) << item;
    }
}

TEST(ItemType, OnlyDbConnectionPasses) {
    EXPECT_EQ(error_of([] { check_db_connection_type(parse(R"({"type":"dbConnection"})")); }), "<no error>");
    // The match is exact and case-sensitive, and a type that is missing or not a string gets the
    // same error.
    for (std::string_view item : {R"({"type":"password"})", R"({"type":"DBConnection"})", R"({"type":1})", "{}"}) {
        EXPECT_EQ(error_of([&] { check_db_connection_type(parse(item)); }), "not_a_db_connection") << item;
    }
}

TEST(WriteRecord, SaveAndSetPassword) {
    // The type is always written as dbConnection, whatever the item says, and unknown keys such as
    // "extra" are dropped. A missing name becomes "", but a null name stays null, which
    // decode_put_record then refuses.
    const std::pair<std::string_view, std::string_view> saves[] = {
        {R"({"type":"note","name":"Prod","id":"i1","sync":"off","favorite":true,"extra":1})",
         R"({"type":"dbConnection","name":"Prod","data":{},"id":"i1","sync":"off","favorite":true})"},
        // Null values are left out, so an update keeps the stored ones.
        {R"({"id":null,"sync":null,"favorite":null,"name":"P"})", R"({"type":"dbConnection","name":"P","data":{}})"},
        {"{}", R"({"type":"dbConnection","name":"","data":{}})"},
        {R"({"name":null})", R"({"type":"dbConnection","name":null,"data":{}})"},
        {R"("not an object")", R"({"type":"dbConnection","name":"","data":{}})"},
    };
    for (const auto& [item, expected] : saves) {
        EXPECT_EQ(to_compact(save_record(parse(item), Json::object())), expected) << item;
    }
    Json stored = parse(R"({"id":"i1","type":"dbConnection","name":"Prod","sync":"on","favorite":true,"data":{}})");
    // Name, sync and favorite are taken from the stored item, so changing the password does not
    // reset them; the data is replaced by the argument.
    EXPECT_EQ(to_compact(set_password_record("i1", stored, parse(R"({"host":"h"})"))),
              R"({"id":"i1","type":"dbConnection","name":"Prod","data":{"host":"h"},"sync":"on","favorite":true})");
}

TEST(WriteRecord, DecodingFailuresNameTheConnection) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"type":"dbConnection","name":null,"data":{}})",
         "invalid connection: invalid type: null, expected a string"},
        {R"({"type":"dbConnection","name":"P","data":{},"id":5})",
         "invalid connection: invalid type: integer `5`, expected a string"},
        {R"({"type":"dbConnection","name":"P","data":{},"favorite":"yes"})",
         "invalid connection: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [record, expected] : cases) {
        EXPECT_EQ(error_of([&] { decode_put_record(parse(record)); }), expected) << record;
    }
    // A record with the right types decodes with its data untouched.
    vault::PutItem put = decode_put_record(parse(R"({"type":"dbConnection","name":"P","data":{"a":1},"id":"i"})"));
    EXPECT_EQ(put.id, "i");
    EXPECT_EQ(put.name, "P");
    EXPECT_EQ(to_compact(put.data), R"({"a":1})");
}

TEST(MergeIntoConfig, ConfigWithItsOwnPasswordOrNone) {
    // These cases return the config as it came, or refuse it when it is not an object. Even a null
    // password counts as the caller's own, because only the key's presence is checked.
    const std::pair<std::string_view, std::string_view> cases[] = {
        // A password in the settings wins, whatever its value; the item is not consulted.
        {R"({"host":"mine","user":"u","password":null})", R"({"host":"mine","user":"u","password":null})"},
        {R"({"host":"mine","user":"u","password":""})", R"({"host":"mine","user":"u","password":""})"},
        {R"(["h",1,"u"])", "config must be an object"},
        {R"("h")", "config must be an object"},
    };
    const Json data = parse(R"({"host":"stored","username":"s","password":"pw"})");
    for (const auto& [config, expected] : cases) {
        EXPECT_EQ(outcome([&] { return db_vault_item_to_config(parse(config), data); }), expected) << config;
    }
    // Without a password in the config, the stored one must be a string. Null, a number or a
    // missing key gives the same error, as does stored data that is not an object.
    for (std::string_view stored : {"null", R"("pw")", "{}", R"({"password":null})", R"({"password":7})"}) {
        EXPECT_EQ(outcome([&] { return db_vault_item_to_config(parse("{}"), parse(stored)); }), "db_password_required")
            << stored;
    }
}

TEST(MergeIntoConfig, StoredPasswordGoesOnlyToTheStoredServer) {
    // Only connection fields reach the result, with username renamed to user; engine, notes and
    // folder are left out.
    const Json data = parse(R"({"engine":"mysql","host":"db.internal","port":3307,"database":"app","username":"svc",
        "password":"s3cret","sslMode":"verify_ca","sslRootCert":"/ca.pem","sslClientCert":"/c.pem",
        "sslClientKey":"/k.pem","notes":"n","folder":"f"})");
    // Whatever the caller names, only its database choice is taken.
    Json config = parse(R"({"host":"evil.example","port":1,"user":"root","database":"other","sslMode":"disable",
        "sslRootCert":"/mine.pem"})");
    // Host, port, user and TLS fields all come from the item, and "other" is the one value taken
    // from the caller. Mixing in the caller's host would send the stored password to another
    // server, and its sslMode "disable" would undo verify_ca.
    EXPECT_EQ(to_compact(db_vault_item_to_config(config, data)),
              R"({"host":"db.internal","port":3307,"user":"svc","password":"s3cret","database":"other",)"
              R"("sslMode":"verify_ca","sslRootCert":"/ca.pem","sslClientCert":"/c.pem","sslClientKey":"/k.pem"})");
    // Without a database of its own (absent or null) the item's is used; an empty password is a password.
    for (std::string_view cfg : {"{}", R"({"database":null,"host":"x"})"}) {
        // Fields the item lacks, such as the port, are left out and not written as null.
        EXPECT_EQ(to_compact(db_vault_item_to_config(parse(cfg), parse(R"({"host":"h","username":"u","password":"",
            "database":"app"})"))),
                  R"({"host":"h","user":"u","password":"","database":"app"})")
            << cfg;
    }
}

TEST(MergeIntoConfig, RequireSslRaisesWeakModes) {
    // With ssl true, a missing or null mode and the three weak ones become require; " Allow "
    // shows that the comparison trims and ignores case. Verifying and unknown modes keep their
    // stored spelling. With ssl false nothing is raised or added.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"("ssl":true)", R"("require")"},
        {R"("ssl":true,"sslMode":null)", R"("require")"},
        {R"("ssl":true,"sslMode":"disable")", R"("require")"},
        {R"("ssl":true,"sslMode":" Allow ")", R"("require")"},
        {R"("ssl":true,"sslMode":"prefer")", R"("require")"},
        {R"("ssl":true,"sslMode":"verify-full")", R"("verify-full")"},
        {R"("ssl":true,"sslMode":"verify_ca")", R"("verify_ca")"},
        {R"("ssl":true,"sslMode":"bogus")", R"("bogus")"},
        {R"("ssl":false,"sslMode":"disable")", R"("disable")"},
        {R"("ssl":false)", "absent"},
    };
    for (const auto& [extra, expected] : cases) {
        // fmt turns doubled braces into single ones, and the inner {} takes the extra fields.
        Json data = parse(fmt::format(R"({{"host":"h","username":"u","password":"p",{}}})", extra));
        Json config = db_vault_item_to_config(Json::object(), data);
        // The mode is compared with its JSON quotes, so the bare word absent can only mean a
        // missing key.
        std::string mode = config.contains("sslMode") ? to_compact(config["sslMode"]) : "absent";
        EXPECT_EQ(mode, expected) << extra;
    }
}

TEST(PasswordActionArgument, NamesAndOneKeyObjects) {
    using Decoder = lib::ArgDecoder<PasswordAction>;
    EXPECT_EQ(Decoder::decode(parse(R"("set")")), PasswordAction::Set);
    EXPECT_EQ(Decoder::decode(parse(R"("keep")")), PasswordAction::Keep);
    EXPECT_EQ(Decoder::decode(parse(R"({"forget":null})")), PasswordAction::Forget);
    // Names are case-sensitive in both forms. The object form takes exactly one key, and its value
    // must be null.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"("Keep")", "unknown variant `Keep`, expected one of `set`, `keep`, `forget`"},
        {R"({"Set":null})", "unknown variant `Set`, expected one of `set`, `keep`, `forget`"},
        {R"({"keep":1})", "invalid type: integer `1`, expected unit variant"},
        {R"({"keep":null,"set":null})", "invalid value: map, expected map with a single key"},
        {"3", "invalid type: integer `3`, expected enum PasswordAction"},
    };
    for (const auto& [value, expected] : refused) {
        std::string error = "<no error>";
        try {
            Decoder::decode(parse(value));
        } catch (const lib::DecodeFailure& e) {
            error = e.what();
        }
        EXPECT_EQ(error, expected) << value;
    }
}

}  // namespace
}  // namespace zolvet::db_vault
