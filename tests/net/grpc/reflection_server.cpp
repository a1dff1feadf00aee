// A gRPC server with the real v1alpha reflection service of grpc++, for the
// end-to-end tests: serves demo.Greeter on 127.0.0.1 at a port the system
// picks, prints the port, and runs until terminated.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>

#include <iostream>

#include "demo.grpc.pb.h"

namespace {

class Greeter final : public demo::Greeter::Service {
    grpc::Status SayHello(grpc::ServerContext*, const demo::HelloRequest* request, demo::HelloReply* reply) override {
        reply->set_message("Hello " + request->name() + " from C++");
        reply->set_count(request->count() + 1);
        return grpc::Status::OK;
    }
    grpc::Status Stream(grpc::ServerContext*, const demo::StreamRequest* request,
                        grpc::ServerWriter<demo::HelloReply>* writer) override {
        for (int i = 0; i < request->count(); ++i) {
            demo::HelloReply reply;
            reply.set_message("m" + std::to_string(i));
            writer->Write(reply);
        }
        return grpc::Status::OK;
    }
};

}  // namespace

int main() {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    Greeter greeter;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&greeter);
    auto server = builder.BuildAndStart();
    if (!server) return 1;
    std::cout << port << std::endl;
    server->Wait();
}
