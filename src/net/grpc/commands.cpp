/*
 * Implements the gRPC commands as thin handlers: each decodes its JSON arguments, hands the work
 * to the compile pool, reflection, unary or stream code, and returns JSON. Unary and streaming
 * calls share one argument reader, while the two schema commands end in the same schema builder,
 * whichever source filled the pool. Registration binds the handlers to their command names, and
 * the exit hook shuts down the streams and compile threads they may have started.
 */
#include "net/grpc/commands.h"

#include "fs_guard/fs_guard.h"
#include "lib/app.h"
#include "net/grpc/compile_pool.h"
#include "net/grpc/reflection.h"
#include "net/grpc/schema.h"
#include "net/grpc/stream.h"
#include "net/grpc/unary.h"
#include "lib/path_arg.h"

namespace zolvet::lib {

// A metadata pair: an array of exactly two strings, key first.
template <>
struct ArgDecoder<std::pair<std::string, std::string>> {
    // The shape is checked before the elements are indexed. ["x-id", "7"] gives the pair x-id and
    // 7, while ["x-id"] fails with "invalid length 1, expected a tuple of size 2".
    static std::pair<std::string, std::string> decode(const Json& v) {
        if (!v.is_array()) invalid_type(v, "a tuple of size 2");
        if (v.size() != 2) throw DecodeFailure(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
        return {ArgDecoder<std::string>::decode(v[0]), ArgDecoder<std::string>::decode(v[1])};
    }
};

}  // namespace zolvet::lib

namespace zolvet::grpc_client {
namespace {

// A null `stream_id` means the command has no such argument, so it is not looked up. `protoPath`
// is optional: without it, or when it is empty, the descriptors come from the server's reflection.
GrpcCallArgs read_call_args(lib::Invocation& in, std::string* stream_id) {
    GrpcCallArgs args;
    args.address = in.arg<std::string>("address");
    args.service = in.arg<std::string>("service");
    args.method = in.arg<std::string>("method");
    args.request_json = in.arg<std::string>("requestJson");
    args.metadata = in.arg<std::vector<std::pair<std::string, std::string>>>("metadata");
    args.use_tls = in.arg<bool>("useTls");
    if (stream_id) *stream_id = in.arg<std::string>("streamId");
    args.proto_path = in.opt<lib::LocalPath>("protoPath");
    return args;
}

boost::asio::awaitable<Json> load_proto_file_command(lib::Invocation& in) {
    std::string path = in.arg<lib::LocalPath>("protoPath");
    // Collected before the hop to a compile thread and captured by value, so the job uses neither
    // `in` nor the app.
    auto own_dirs = fs_guard::own_data_dirs(in.app());
    // Named, not a temporary of the co_await: GCC 12 destroys those twice.
    std::function<ProtoPool()> compile = [path, own_dirs] { return compile_user_proto_file(path, own_dirs); };
    ProtoPool pool = co_await on_compile_pool("load_proto_file", std::move(compile));
    co_return build_proto_schema(pool);
}

boost::asio::awaitable<Json> reflect_grpc_server_command(lib::Invocation& in) {
    auto address = in.arg<std::string>("address");
    auto use_tls = in.arg<bool>("useTls");
    // Left empty, it makes reflection list the server's services and fetch the files of each,
    // instead of those of one named service.
    std::optional<std::string> every_service;  // named: GCC 12 destroys a coroutine argument's temporary twice
    ProtoPool pool = co_await reflect_services(in.app().runtime(), std::move(address), use_tls, every_service);
    co_return build_proto_schema(pool);
}

boost::asio::awaitable<Json> call_grpc_unary_command(lib::Invocation& in) {
    GrpcCallArgs args = read_call_args(in, nullptr);
    co_return co_await call_grpc_unary(in.app().runtime(), std::move(args), fs_guard::own_data_dirs(in.app()));
}

boost::asio::awaitable<Json> call_grpc_server_stream_command(lib::Invocation& in) {
    std::string stream_id;
    GrpcCallArgs args = read_call_args(in, &stream_id);
    co_return co_await call_grpc_server_stream(in.app(), std::move(args), std::move(stream_id));
}

Json cancel_grpc_stream_command(lib::Invocation& in) {
    cancel_grpc_stream(in.arg<std::string>("streamId"));
    // The cancel call reports nothing back, so the caller gets null whether or not a stream had
    // that id.
    return nullptr;
}

}  // namespace

void register_grpc_commands(lib::CommandRegistry& commands) {
    commands.bind("load_proto_file", &load_proto_file_command);
    commands.bind("reflect_grpc_server", &reflect_grpc_server_command);
    commands.bind("call_grpc_unary", &call_grpc_unary_command);
    commands.bind("call_grpc_server_stream", &call_grpc_server_stream_command);
    commands.bind("cancel_grpc_stream", &cancel_grpc_stream_command);
}

// Streams are cancelled first because stopping the pool blocks until compiles already running have
// finished.
void on_grpc_exit(lib::App&) {
    cancel_all_grpc_streams();
    stop_compile_pool();
}

}  // namespace zolvet::grpc_client
