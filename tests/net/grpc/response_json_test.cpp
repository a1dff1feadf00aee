#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>

#include "messages_fixture.h"
#include "net/grpc/messages.h"
#include "support/test_support.h"

namespace zolvet::grpc_client {
namespace {

using test::demo_type;

TEST(DecodeResponseJson, WritesJsonNamesInt64AsStringsEnumsByName) {
    // message = "hi", count = 7, mood = 9 (not a value of Mood)
    std::string bytes("\x0a\x02hi\x10\x07\x18\x09", 8);
    EXPECT_EQ(decode_response_json(demo_type("demo.HelloReply"), bytes), R"({"message":"hi","count":"7","mood":9})");
    EXPECT_EQ(decode_response_json(demo_type("demo.HelloReply"), ""), "{}");
}

TEST(DecodeResponseJson, UndecodableBytesNameTheField) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {std::string("\x0a\x05hi", 4), "failed to decode Protobuf message: HelloReply.message: buffer underflow"},
        {std::string("\x10\xff", 2), "failed to decode Protobuf message: HelloReply.count: invalid varint"},
        {std::string("\x0f", 1), "failed to decode Protobuf message: HelloReply: invalid wire type value: 7"},
        {std::string("\x0a\x02\xff\xfe", 4),
         "failed to decode Protobuf message: HelloReply.message: invalid string value: data is not UTF-8 encoded"},
        {std::string("\x11\x00", 2),
         "failed to decode Protobuf message: HelloReply.count: invalid wire type: SixtyFourBit (expected Varint)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(zolvet::test::error_of([&] { decode_response_json(demo_type("demo.HelloReply"), c.bytes); }),
                  c.error);
    }
    // A nested message's fault names the path down to it: inner (6) holding note (1) cut short.
    std::string nested("\x32\x03\x0a\x05x", 5);
    EXPECT_EQ(zolvet::test::error_of([&] { decode_response_json(demo_type("demo.HelloRequest"), nested); }),
              "failed to decode Protobuf message: HelloRequest.inner: Inner.note: buffer underflow");
}

// The mapping writes a Value with no kind as nothing at all; the answer is
// still one JSON text.
TEST(DecodeResponseJson, ValueWithoutKindIsNull) {
    ProtoPool pool;
    google::protobuf::FileDescriptorProto well_known;
    google::protobuf::Value::descriptor()->file()->CopyTo(&well_known);
    ASSERT_TRUE(pool.add(well_known));
    const auto& value = *pool.pool->FindMessageTypeByName("google.protobuf.Value");
    EXPECT_EQ(decode_response_json(value, ""), "null");
    EXPECT_EQ(decode_response_json(value, std::string("\x20\x01", 2)), "true");
}

// Protobuf's own UTF-8 check lets overlong forms through in proto2 strings;
// the answer is still UTF-8 (each bad byte one U+FFFD).
TEST(DecodeResponseJson, Proto2StringBytesThatAreNotUtf8AreReplaced) {
    namespace pb = google::protobuf;
    ProtoPool pool;
    pb::FileDescriptorProto file;
    file.set_name("legacy.proto");
    file.set_package("legacy");
    auto* note = file.add_message_type();
    note->set_name("Note");
    auto* text = note->add_field();
    text->set_name("text");
    text->set_number(1);
    text->set_type(pb::FieldDescriptorProto::TYPE_STRING);
    text->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    ASSERT_TRUE(pool.add(file));
    const std::string overlong("\x0a\x04" "a\xc1\xb8" "b", 6);
    EXPECT_EQ(decode_response_json(*pool.pool->FindMessageTypeByName("legacy.Note"), overlong),
              "{\"text\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"}");
}

}  // namespace
}  // namespace zolvet::grpc_client
