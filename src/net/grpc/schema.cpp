/*
 * Describes the services of a descriptor pool as one JSON object: the services with their methods,
 * and the schemas of the messages these take and return, keyed by full name. It goes through the
 * files the pool lists, in that order, and adds a message when a method first uses it. A type that
 * is reached only through a field is named there but gets no schema of its own.
 */
#include "net/grpc/schema.h"

#include <algorithm>
#include <vector>

namespace zolvet::grpc_client {
namespace {

namespace pb = google::protobuf;

std::string field_type(const pb::FieldDescriptor& field) {
    switch (field.type()) {
        case pb::FieldDescriptor::TYPE_MESSAGE:
        case pb::FieldDescriptor::TYPE_GROUP:
            // The same full name that keys message_schemas, so a field can be matched to its
            // schema if there is one.
            return field.message_type()->full_name();
        case pb::FieldDescriptor::TYPE_ENUM:
            return field.enum_type()->full_name();
        default:
            return field.type_name();  // the scalar keyword: "int64", "bytes", ...
    }
}

Json message_schema(const pb::Descriptor& message) {
    std::vector<const pb::FieldDescriptor*> fields;
    for (int i = 0; i < message.field_count(); ++i) fields.push_back(message.field(i));
    // Descriptors keep fields in the order of declaration; numbers are unique within a message, so
    // this order is definite.
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
    Json out = Json::array();
    for (const auto* field : fields) {
        // True for maps too, whose field_type is then the generated entry type, such as
        // pkg.M.TagsEntry for a map field tags.
        bool repeated = field->is_repeated();
        // Covers plain proto3 fields and oneof members, not just those declared with the optional
        // keyword.
        bool optional = !repeated && !field->is_required();
        out.push_back(Json{{"name", field->name()},
                           {"field_type", field_type(*field)},
                           {"repeated", repeated},
                           {"optional", optional}});
    }
    return Json{{"fields", std::move(out)}};
}

}  // namespace

Json build_proto_schema(const ProtoPool& pool) {
    // Created as an empty array and object, so a pool without services gives [] and {} rather than
    // null.
    Json services = Json::array();
    Json messages = Json::object();
    auto describe = [&](const pb::Descriptor* type) {
        if (!messages.contains(type->full_name())) messages[type->full_name()] = message_schema(*type);
    };
    for (const auto& name : pool.files) {
        const pb::FileDescriptor* file = pool.pool->FindFileByName(name);
        // The pool answers null for a name it cannot find, and that file is passed over.
        if (!file) continue;
        for (int s = 0; s < file->service_count(); ++s) {
            const pb::ServiceDescriptor* service = file->service(s);
            Json methods = Json::array();
            for (int m = 0; m < service->method_count(); ++m) {
                const pb::MethodDescriptor* method = service->method(m);
                describe(method->input_type());
                describe(method->output_type());
                methods.push_back(Json{{"name", method->name()},
                                       {"request_type", method->input_type()->full_name()},
                                       {"response_type", method->output_type()->full_name()},
                                       {"client_streaming", method->client_streaming()},
                                       {"server_streaming", method->server_streaming()}});
            }
            services.push_back(Json{{"name", service->full_name()}, {"methods", std::move(methods)}});
        }
    }
    return Json{{"services", std::move(services)}, {"message_schemas", std::move(messages)}};
}

}  // namespace zolvet::grpc_client
