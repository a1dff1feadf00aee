/*
 * Decodes the bytes of a response as a given message type and prints the message as JSON. The
 * library does both steps. Only when its parse fails are the same bytes walked a second time,
 * field by field, to say which field is at fault and why; if the walk finds nothing, the message's
 * own list of missing required fields is used. Failures are thrown as Error, and what is returned
 * is JSON text in UTF-8.
 */
#include <memory>
#include <optional>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "net/grpc/messages.h"

namespace zolvet::grpc_client {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kDecodeFailed = "failed to decode Protobuf message: ";
// The top message is at nesting 0 and messages down to nesting 100 are walked, which matches
// protobuf's default recursion limit.
constexpr int kMaxNesting = 100;

std::string_view wire_type_name(unsigned wire) {
    switch (wire) {
        case 0: return "Varint";
        case 1: return "SixtyFourBit";
        case 2: return "LengthDelimited";
        case 3: return "StartGroup";
        case 4: return "EndGroup";
        // Stands for 5 alone: problem() turns away larger values before it asks for a name.
        default: return "ThirtyTwoBit";
    }
}

unsigned expected_wire_type(const pb::FieldDescriptor& field) {
    switch (field.type()) {
        case pb::FieldDescriptor::TYPE_DOUBLE:
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64: return 1;
        case pb::FieldDescriptor::TYPE_FLOAT:
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32: return 5;
        case pb::FieldDescriptor::TYPE_STRING:
        case pb::FieldDescriptor::TYPE_BYTES:
        case pb::FieldDescriptor::TYPE_MESSAGE: return 2;
        case pb::FieldDescriptor::TYPE_GROUP: return 3;
        // The remaining types are all varints: the integers that are not fixed-size, bool and
        // enum.
        default: return 0;
    }
}

// Walks the wire format to say where and why the library refused it: the
// library itself only answers that parsing failed.
class WireWalk {
public:
    explicit WireWalk(std::string_view data) : data_(data) {}

    // Walks one message from pos_ to `end`, an offset into the whole data, not a length. Nested
    // messages recurse on the same pos_, so an inner walk leaves it where the outer one goes on.
    // Nothing is returned when no problem is found; after a problem pos_ stays where the walk
    // stopped.
    std::optional<std::string> problem(const pb::Descriptor& type, std::size_t end, int nesting) {
        while (pos_ < end) {
            auto key = varint(end);
            if (!key) return type.name() + ": invalid varint";
            // The low three bits are the wire type, the rest the field number: a key of 0x12 is
            // wire type 2, field 2.
            unsigned wire = static_cast<unsigned>(*key & 7);
            std::uint64_t number = *key >> 3;
            if (wire > 5) return type.name() + ": invalid wire type value: " + std::to_string(wire);
            // Field numbers end at 2^29 - 1. The check also makes the cast to int below lossless.
            if (number == 0 || number > 536870911) return type.name() + ": invalid tag value: " + std::to_string(number);
            // Null for a field the type does not know; its payload is still stepped over by wire
            // type, and a problem in it is reported under the type's name alone.
            const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
            std::string where = field ? type.name() + "." + field->name() : type.name();
            if (field) {
                unsigned expected = expected_wire_type(*field);
                // A repeated scalar may arrive packed, as one length-delimited run, whichever way
                // it was declared. The values inside the run are not walked.
                bool packed = field->is_repeated() && wire == 2 && expected != 2 && expected != 3;
                if (wire != expected && !packed)
                    return where + ": invalid wire type: " + std::string(wire_type_name(wire)) + " (expected " +
                           std::string(wire_type_name(expected)) + ")";
            }
            switch (wire) {
                case 0:
                    if (!varint(end)) return where + ": invalid varint";
                    break;
                case 1:
                case 5: {
                    std::size_t size = wire == 1 ? 8 : 4;
                    if (end - pos_ < size) return where + ": buffer underflow";
                    pos_ += size;
                    break;
                }
                case 2: {
                    auto length = varint(end);
                    if (!length) return where + ": invalid varint";
                    // Compared with what is left rather than added to pos_, where a huge length
                    // could wrap around. pos_ never passes `end`, so the subtraction cannot wrap.
                    if (*length > end - pos_) return where + ": buffer underflow";
                    std::size_t inner_end = pos_ + static_cast<std::size_t>(*length);
                    if (field && field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
                        if (nesting >= kMaxNesting) return where + ": recursion limit reached";
                        // Each level puts its own field in front, so the text reads as a path from
                        // the outside in: "Outer.item: Inner.id: invalid varint".
                        if (auto inner = problem(*field->message_type(), inner_end, nesting + 1))
                            return type.name() + "." + field->name() + ": " + *inner;
                    } else if (field && field->type() == pb::FieldDescriptor::TYPE_STRING &&
                               field->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3 &&
                               !is_valid_utf8(data_.substr(pos_, inner_end - pos_))) {
                        // Only proto3 strings are held to UTF-8; a proto2 string with the same
                        // bytes is stepped over.
                        return where + ": invalid string value: data is not UTF-8 encoded";
                    }
                    pos_ = inner_end;
                    break;
                }
                case 3:
                    return where + ": groups are not supported";
                case 4:
                    return where + ": unexpected end group tag";
            }
        }
        return std::nullopt;
    }

private:
    // Seven bits a byte, lowest first, until a byte without the high bit: 0x96 0x01 is 22 + (1 <<
    // 7) = 150. Answers nothing when `end` comes first or the value does not fit 64 bits.
    std::optional<std::uint64_t> varint(std::size_t end) {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos_ >= end) return std::nullopt;
            auto byte = static_cast<unsigned char>(data_[pos_++]);
            // Nine bytes have filled 63 bits, so the tenth may add one bit and must be the last.
            if (shift == 63 && byte > 1) return std::nullopt;
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return value;
        }
        return std::nullopt;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string decode_response_json(const pb::Descriptor& type, std::string_view bytes) {
    pb::DynamicMessageFactory factory(type.file()->pool());
    std::unique_ptr<pb::Message> message(factory.GetPrototype(&type)->New());
    // The parse also fails when the bytes are well formed but a required proto2 field is absent, a
    // case the walk cannot see.
    if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        WireWalk walk(bytes);
        auto problem = walk.problem(type, bytes.size(), 0);
        if (!problem) {
            std::string missing = message->InitializationErrorString();
            problem = type.name() + ": " + (missing.empty() ? "invalid message" : "missing required fields: " + missing);
        }
        throw Error(std::string(kDecodeFailed) + *problem);
    }
    std::string json;
    // With the default options, fields without presence that hold their default value are left out
    // and 64-bit integers are printed as strings.
    pb::util::JsonPrintOptions options;
    auto status = pb::util::MessageToJsonString(*message, &json, options);
    // The printer's message may quote the server's bytes (an Any's type URL).
    if (!status.ok()) throw Error(utf8_lossy(std::string(status.message())));
    // The printer writes a google.protobuf.Value without a kind as nothing at
    // all, and passes on bytes of proto2 strings that protobuf's own check
    // lets through but are not UTF-8 (overlong forms such as C1 B8); the
    // answer is always one JSON text in UTF-8.
    if (json.empty()) return "null";
    if (!is_valid_utf8(json)) return utf8_lossy(json);
    return json;
}

}  // namespace zolvet::grpc_client
