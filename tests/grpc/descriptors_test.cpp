/*
 * Compiles .proto files and checks the JSON schema built from them: services with their methods,
 * and the fields of request and response messages. Sample files come from a folder set by the
 * build, and small special cases are written to a temp folder. The later tests cover failure texts
 * and the refusal of files inside the program's own folders, where compile_user_proto_file takes
 * the list of those folders as an argument.
 */
#include "grpc/descriptors.h"

#include <gtest/gtest.h>

#include <fstream>

#include "grpc/schema.h"
#include "support/test_support.h"

namespace zolvet::grpc_client {
namespace {

const std::string kProtos = ZOLVET_TEST_PROTOS;

// Builds one expected entry with all four keys, so a key missing from the schema, or an extra one,
// fails the comparison.
Json field(std::string_view name, std::string_view type, bool repeated, bool optional) {
    return Json{{"name", name}, {"field_type", type}, {"repeated", repeated}, {"optional", optional}};
}

TEST(ProtoSchema, DemoFileListsServicesMethodsAndRequestResponseFields) {
    Json schema = build_proto_schema(compile_proto_file(kProtos + "/demo.proto"));
    // This has to be an ASSERT: going on with an empty list would read services[0] out of range.
    ASSERT_EQ(schema["services"].size(), 1u);
    const Json& greeter = schema["services"][0];
    EXPECT_EQ(greeter["name"], "demo.Greeter");
    EXPECT_EQ(greeter["methods"][0],
              (Json{{"name", "SayHello"}, {"request_type", "demo.HelloRequest"}, {"response_type", "demo.HelloReply"},
                    {"client_streaming", false}, {"server_streaming", false}}));
    // Methods are picked by position, so a method inserted earlier in demo.proto shifts these
    // indices.
    EXPECT_EQ(greeter["methods"][2]["server_streaming"], true);
    EXPECT_EQ(greeter["methods"][3]["client_streaming"], true);
    EXPECT_EQ(greeter["methods"][3]["server_streaming"], true);

    // Request/response types only, each once (HelloRequest serves three methods);
    // Inner and the map entry appear only as field types.
    std::vector<std::string> keys;
    for (auto it = schema["message_schemas"].begin(); it != schema["message_schemas"].end(); ++it)
        keys.push_back(it.key());
    // Sorting keeps the check independent of the order in which the schema stores its messages.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"demo.HelloReply", "demo.HelloRequest", "demo.StreamRequest"}));

    // Protobuf represents a map as a repeated nested entry message, which is why tags is repeated,
    // is not optional and has the type TagsEntry. The singular fields are the reverse.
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
    // Both keys are present even when there is nothing to list, so a reader need not test for
    // them.
    EXPECT_EQ(schema, (Json{{"services", Json::array()}, {"message_schemas", Json::object()}}));
}

TEST(ProtoSchema, ServiceWithoutPackageAndOneMessageForTwoMethods) {
    Json schema = build_proto_schema(compile_proto_file(kProtos + "/plain.proto"));
    // Without a package the name has no prefix and no leading dot.
    EXPECT_EQ(schema["services"][0]["name"], "Plain");
    EXPECT_EQ(schema["message_schemas"].size(), 1u);
    EXPECT_EQ(schema["message_schemas"]["Ping"]["fields"][0], field("text", "string", false, true));
}

// The three labels give three different pairs of flags: required sets neither, optional sets
// optional, repeated sets repeated. A false optional alone therefore does not mean required;
// repeated has to be read with it.
TEST(ProtoSchema, Proto2RequiredIsNotOptional) {
    test::TempDir dir;
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the compiler reads it.
    std::ofstream(dir.path() / "p2.proto") << "syntax = \"proto2\";\n"
                                              "message M { required string id = 1; optional int32 size = 2; "
                                              "repeated int32 all = 3; }\n"
                                              "service S { rpc Get(M) returns (M); }\n";
    Json schema = build_proto_schema(compile_proto_file((dir.path() / "p2.proto").string()));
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
    // Errors name the file without its folder, and a syntax error adds line and column, as in
    // notes.txt:1:1. The empty last column matches any text, because searching for an empty string
    // succeeds at position 0.
    const Case cases[] = {
        // The import lies in the parent folder, outside the only import root.
        {kProtos + "/other/imports_elsewhere.proto", "Failed to compile .proto file: ", "demo.proto"},
        {(dir.path() / "notes.txt").string(), "Failed to compile .proto file: notes.txt:1:1: ", ""},
        {(dir.path() / "missing.proto").string(), "Failed to compile .proto file: missing.proto", "File not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error = test::error_of([&] { compile_proto_file(c.path); });
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << error;
        EXPECT_NE(error.find(c.contains), std::string::npos) << error;
    }
}

TEST(CompileUserProtoFile, RefusesFilesInTheProgramsOwnFolders) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "own");
    std::ofstream(dir.path() / "own" / "x.proto") << "syntax = \"proto3\";\n";
    // The own folder is given in resolved form, so it can be compared with the resolved path of a
    // file even if the temp folder lies behind a link.
    std::vector<std::filesystem::path> own{std::filesystem::canonical(dir.path() / "own")};
    EXPECT_EQ(test::error_of([&] { compile_user_proto_file((dir.path() / "own" / "x.proto").string(), own); }),
              "app_owned: Zolvet's own data files cannot be opened or edited from here");
    // A link from outside into the own folder is seen through.
    std::filesystem::create_symlink(dir.path() / "own" / "x.proto", dir.path() / "link.proto");
    EXPECT_EQ(test::error_of([&] { compile_user_proto_file((dir.path() / "link.proto").string(), own); }),
              "app_owned: Zolvet's own data files cannot be opened or edited from here");
    // A file outside the own folders compiles with the same list, so the refusals above come from
    // the location and not from the list being set.
    EXPECT_EQ(test::error_of([&] { compile_user_proto_file(kProtos + "/plain.proto", own); }), "<no error>");
}

}  // namespace
}  // namespace zolvet::grpc_client
