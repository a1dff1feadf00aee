/*
 * Compiles .proto files from disk and checks the JSON schema built from them, the compile errors,
 * and the limits put on user files. Sources come from the shared test folder or are written into a
 * temporary directory just before compiling. The last test takes the other way into a ProtoPool:
 * serialized file descriptors, as a reflecting server would send them, handed one by one to a
 * FileIntake.
 */
#include "net/grpc/descriptors.h"

#include <gtest/gtest.h>

#include <fstream>

#include <google/protobuf/struct.pb.h>

#include "net/grpc/reflection.h"
#include "net/grpc/schema.h"
#include "support/test_support.h"

namespace zolvet::grpc_client {
namespace {

const std::string kProtos = ZOLVET_TEST_PROTOS;

// One expected field entry, with the keys the schema uses. field_type is a scalar's keyword or the
// full name of a message or enum.
Json field(std::string_view name, std::string_view type, bool repeated, bool optional) {
    return Json{{"name", name}, {"field_type", type}, {"repeated", repeated}, {"optional", optional}};
}

TEST(ProtoSchema, DemoFileListsServicesMethodsAndRequestResponseFields) {
    Json schema = build_proto_schema(compile_proto_file(kProtos + "/demo.proto"));
    ASSERT_EQ(schema["services"].size(), 1u);
    const Json& greeter = schema["services"][0];
    EXPECT_EQ(greeter["name"], "demo.Greeter");
    // Methods keep their order in the file, so they can be checked by index. The outer parentheses
    // stop the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(greeter["methods"][0],
              (Json{{"name", "SayHello"}, {"request_type", "demo.HelloRequest"}, {"response_type", "demo.HelloReply"},
                    {"client_streaming", false}, {"server_streaming", false}}));
    EXPECT_EQ(greeter["methods"][2]["server_streaming"], true);
    EXPECT_EQ(greeter["methods"][3]["client_streaming"], true);
    EXPECT_EQ(greeter["methods"][3]["server_streaming"], true);

    // Request/response types only, each once (HelloRequest serves three methods);
    // Inner and the map entry appear only as field types.
    std::vector<std::string> keys;
    for (auto it = schema["message_schemas"].begin(); it != schema["message_schemas"].end(); ++it)
        keys.push_back(it.key());
    // Sorted so that the check does not depend on the order of the JSON object's keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"demo.HelloReply", "demo.HelloRequest", "demo.StreamRequest"}));

    // Fields come in order of declaration. A map field shows up as what protobuf makes of it, a
    // repeated message of a generated entry type: tags becomes TagsEntry inside HelloRequest.
    // Singular proto3 fields count as optional, repeated ones do not.
    Json expected = Json::array({
        field("name", "string", false, true),
        field("count", "int64", false, true),
        field("tags", "demo.HelloRequest.TagsEntry", true, false),
        field("when", "google.protobuf.Timestamp", false, true),
        field("mood", "demo.Mood", false, true),
        field("inner", "demo.Inner", false, true),
    });
    EXPECT_EQ(schema["message_schemas"]["demo.HelloRequest"]["fields"], expected);
}

TEST(ProtoSchema, AFileWithoutServicesIsEmpty) {
    Json schema = build_proto_schema(compile_proto_file(kProtos + "/no_services.proto"));
    // Both keys are present even when there is nothing to list, so a reader of the schema need not
    // test for them.
    EXPECT_EQ(schema, (Json{{"services", Json::array()}, {"message_schemas", Json::object()}}));
}

TEST(ProtoSchema, ServiceWithoutPackageAndOneMessageForTwoMethods) {
    Json schema = build_proto_schema(compile_proto_file(kProtos + "/plain.proto"));
    // Without a package the name has no leading dot.
    EXPECT_EQ(schema["services"][0]["name"], "Plain");
    EXPECT_EQ(schema["message_schemas"].size(), 1u);
    EXPECT_EQ(schema["message_schemas"]["Ping"]["fields"][0], field("text", "string", false, true));
}

TEST(ProtoSchema, Proto2RequiredIsNotOptional) {
    test::TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the compiler opens the file.
    std::ofstream(dir.path() / "p2.proto") << "syntax = \"proto2\";\n"
                                              "message M { required string id = 1; optional int32 size = 2; "
                                              "repeated int32 all = 3; }\n"
                                              "service S { rpc Get(M) returns (M); }\n";
    Json schema = build_proto_schema(compile_proto_file((dir.path() / "p2.proto").string()));
    // One field for each proto2 label: required gives neither flag, optional only the optional
    // flag, repeated only the repeated flag.
    EXPECT_EQ(schema["message_schemas"]["M"]["fields"],
              Json::array({field("id", "string", false, false), field("size", "int32", false, true),
                           field("all", "int32", true, false)}));
}

TEST(CompileProtoFile, Failures) {
    test::TempDir dir;
    std::ofstream(dir.path() / "notes.txt") << "hello there\n";
    struct Case {
        std::string path;
        std::string starts_with;
        std::string contains;
    };
    // The file's own folder is the import root, so messages name files relative to it, "notes.txt"
    // and not the full path. Positions count lines and columns from 1.
    const Case cases[] = {
        // The import lies in the parent folder, outside the only import root.
        {kProtos + "/other/imports_elsewhere.proto", "Failed to compile .proto file: ", "demo.proto"},
        {(dir.path() / "notes.txt").string(), "Failed to compile .proto file: notes.txt:1:1: ", ""},
        {(dir.path() / "missing.proto").string(), "Failed to compile .proto file: missing.proto", "File not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error = test::error_of([&] { compile_proto_file(c.path); });
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << error;
        // An empty text is found in any string, so a row without a second condition passes here.
        EXPECT_NE(error.find(c.contains), std::string::npos) << error;
    }
}

// Messages nested `depth` deep, each level on a line of its own.
std::string nested_messages(int depth) {
    std::string text = "syntax = \"proto3\";\n";
    for (int i = 0; i < depth; ++i) text += "message M" + std::to_string(i) + " {\n";
    text += "int32 x = 1;\n";
    for (int i = 0; i < depth; ++i) text += "}\n";
    return text;
}

TEST(CompileProtoFile, NestingIsBoundedBeforeTheParserSeesIt) {
    test::TempDir dir;
    // A parser that calls itself for each level could run out of stack on this file. It is
    // reported at the same place as the file with 101 levels, so the check stops at the first
    // bracket beyond the limit.
    std::ofstream(dir.path() / "deep.proto") << nested_messages(16000);
    std::ofstream(dir.path() / "within.proto") << nested_messages(30);
    std::ofstream(dir.path() / "over.proto") << nested_messages(101);
    // This file nests nothing itself; it shows that imported files are checked too.
    std::ofstream(dir.path() / "imports_deep.proto") << "syntax = \"proto3\";\nimport \"over.proto\";\n";
    // Option values and lists count too; brackets in strings and comments do not.
    std::ofstream(dir.path() / "option.proto")
        << "syntax = \"proto3\";\nimport \"google/protobuf/descriptor.proto\";\n"
           "option (x) = " + std::string(150, '{') + std::string(150, '}') + ";\n";
    std::ofstream(dir.path() / "quoted.proto") << "syntax = \"proto3\";\n// " + std::string(500, '{') +
                                                      "\nmessage M { string s = 1 [json_name = \"" +
                                                      std::string(500, '[') + "\"]; }\n";
    struct Case {
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"deep.proto", "Failed to compile .proto file: deep.proto:102:14: nesting deeper than 100 levels"},
        {"over.proto", "Failed to compile .proto file: over.proto:102:14: nesting deeper than 100 levels"},
        {"imports_deep.proto",
         "Failed to compile .proto file: over.proto:102:14: nesting deeper than 100 levels\n"
         "imports_deep.proto:2:1: Import \"over.proto\" was not found or had errors."},
        {"option.proto", "Failed to compile .proto file: option.proto:3:114: nesting deeper than 100 levels"},
        {"within.proto", "<no error>"},
        {"quoted.proto", "<no error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(test::error_of([&] { compile_proto_file((dir.path() / c.file).string()); }), c.error);
    }
}

TEST(CompileUserProtoFile, RefusesFilesInTheProgramsOwnFolders) {
    test::TempDir dir;
    // The folder must exist before canonical is called below, which fails on a missing path. The
    // canonical form matters because the temporary directory may itself be reached through a link.
    std::filesystem::create_directories(dir.path() / "own");
    std::ofstream(dir.path() / "own" / "x.proto") << "syntax = \"proto3\";\n";
    std::vector<std::filesystem::path> own{std::filesystem::canonical(dir.path() / "own")};
    EXPECT_EQ(test::error_of([&] { compile_user_proto_file((dir.path() / "own" / "x.proto").string(), own); }),
              "app_owned: Zolvet's own data files cannot be opened or edited from here");
    // A link from outside into the own folder is seen through.
    std::filesystem::create_symlink(dir.path() / "own" / "x.proto", dir.path() / "link.proto");
    EXPECT_EQ(test::error_of([&] { compile_user_proto_file((dir.path() / "link.proto").string(), own); }),
              "app_owned: Zolvet's own data files cannot be opened or edited from here");
    // A file elsewhere still compiles with the same list, so the refusal depends on the location
    // alone.
    EXPECT_EQ(test::error_of([&] { compile_user_proto_file(kProtos + "/plain.proto", own); }), "<no error>");
}

// A reflecting server's copy of a well-known file is not taken: an altered
// Struct (its entries no map) sent the JSON printer into minutes of work on a
// short message. Our own file stands in, and other files declaring the
// google.protobuf package are dropped; files that import them still load.
TEST(ReflectionFiles, WellKnownTypesAreOurOwn) {
    namespace pb = google::protobuf;
    pb::FileDescriptorProto altered;
    pb::Struct::descriptor()->file()->CopyTo(&altered);
    // Message 0 is Struct and its nested type 0 is the entry type of its fields map. Without the
    // map_entry option the field is an ordinary repeated message.
    altered.mutable_message_type(0)->mutable_nested_type(0)->mutable_options()->clear_map_entry();
    pb::FileDescriptorProto intruder;
    intruder.set_name("intruder.proto");
    intruder.set_package("google.protobuf");
    intruder.add_message_type()->set_name("Intruder");
    pb::FileDescriptorProto user;
    user.set_name("user.proto");
    user.set_package("shop");
    user.set_syntax("proto3");
    user.add_dependency("google/protobuf/struct.proto");
    auto* item = user.add_message_type();
    item->set_name("Item");
    auto* attrs = item->add_field();
    attrs->set_name("attrs");
    attrs->set_number(1);
    attrs->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
    // The leading dot marks a fully qualified name, which is not searched for relative to the
    // package shop.
    attrs->set_type_name(".google.protobuf.Struct");
    attrs->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);

    ProtoPool pool;
    FileIntake intake(pool, ReflectionLimits{});
    // The user file comes before the altered copy of the file it imports, so its import has to be
    // met whatever the order of arrival.
    for (const auto* file : {&user, &intruder, &altered}) intake.take(file->SerializeAsString());
    // The intruder is missing here, while the user file is loaded although the copy of
    // struct.proto sent with it was altered.
    EXPECT_EQ(pool.files, (std::vector<std::string>{"google/protobuf/struct.proto", "user.proto"}));
    // This holds only for the unaltered Struct; with the copy taken above the field would be no
    // map.
    EXPECT_TRUE(pool.pool->FindMessageTypeByName("google.protobuf.Struct")->field(0)->is_map());
    EXPECT_EQ(pool.pool->FindMessageTypeByName("google.protobuf.Intruder"), nullptr);
}

}  // namespace
}  // namespace zolvet::grpc_client
