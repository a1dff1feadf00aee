// Binds the gRPC commands; the exit step stops every stream.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::grpc_client {

void register_grpc_commands(lib::CommandRegistry& commands);
void on_grpc_exit(lib::App& app);

}  // namespace zolvet::grpc_client
