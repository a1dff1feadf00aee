#include "net/grpc/reflection.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <variant>

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "core/error.h"
#include "core/runtime.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "net/grpc/call.h"
#include "net/grpc/channel.h"
#include "net/grpc/compile_pool.h"
#include "net/grpc/status.h"

namespace zolvet::grpc_client {
namespace {

namespace asio = boost::asio;
namespace pb = google::protobuf;
namespace reflection = ::grpc::reflection::v1alpha;
using Clock = std::chrono::steady_clock;
using Request = reflection::ServerReflectionRequest;
using Response = reflection::ServerReflectionResponse;

constexpr std::string_view kReflectionService = "grpc.reflection.v1alpha.ServerReflection";

// What a reflection stream reports: an answer, the end of the answers, or
// (last) the call's status.
struct ReadEnd {};
using StreamEvent = std::variant<Response, ReadEnd, grpc::Status>;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StreamEvent)>;

// One request on a stream of its own. Reads one answer at a time and only
// when asked for the next, so a server that keeps answering is held back by
// HTTP/2 flow control instead of filling memory. A hold keeps the call open
// between two reads; finish() lets it end. Callbacks run on gRPC's threads
// and only hand events over.
class ReflectionAsk final : public grpc::ClientBidiReactor<Request, Response> {
public:
    static std::shared_ptr<ReflectionAsk> start(reflection::ServerReflection::Stub& stub, const Request& request,
                                                Clock::time_point deadline, const asio::any_io_executor& executor) {
        auto ask = std::shared_ptr<ReflectionAsk>(new ReflectionAsk(executor));
        ask->self_ = ask;
        ask->request_ = request;
        ask->context_.set_deadline(std::chrono::system_clock::now() +
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       deadline - Clock::now()));
        stub.async()->ServerReflectionInfo(&ask->context_, ask.get());
        ask->AddHold();
        ask->StartWriteLast(&ask->request_, grpc::WriteOptions());
        ask->StartCall();
        return ask;
    }

    EventChannel& events() { return events_; }
    void read_next() { StartRead(&answer_); }
    // Ends the call (cancelled unless it ended already) once nothing is read.
    void finish(bool cancel = false) {
        if (released_) return;
        released_ = true;
        if (cancel) context_.TryCancel();
        RemoveHold();
    }
    const grpc::ClientContext& context() const { return context_; }

private:
    explicit ReflectionAsk(const asio::any_io_executor& executor) : executor_(executor), events_(executor, 4) {}

    // The first read starts once the server's head has shown that its
    // answers come uncompressed; a compressed one ends the call unread.
    void OnReadInitialMetadataDone(bool ok) override {
        refused_ = compressed_answer_status(context_, ok);
        if (!refused_) {
            StartRead(&answer_);
            return;
        }
        context_.TryCancel();
        events_.try_send(boost::system::error_code{}, StreamEvent(ReadEnd{}));
    }
    void OnReadDone(bool ok) override {
        if (ok) {
            // Taken out before it is handed over: the reader may start the
            // next read into answer_ as soon as it has this one.
            Response answer;
            answer.Swap(&answer_);
            events_.try_send(boost::system::error_code{}, StreamEvent(std::move(answer)));
        } else {
            events_.try_send(boost::system::error_code{}, StreamEvent(ReadEnd{}));
        }
    }
    void OnDone(const grpc::Status& status) override {
        events_.try_send(boost::system::error_code{}, StreamEvent(refused_ ? *refused_ : status));
        // The last reference may be this one, and the context holds the
        // channel, which must not be destroyed on the gRPC thread that runs
        // this callback (the channel owns that thread's queue).
        asio::post(executor_, [keep = std::move(self_)] {});
    }

    RunningCall running_;
    asio::any_io_executor executor_;
    EventChannel events_;
    grpc::ClientContext context_;
    Request request_;
    Response answer_;
    std::optional<grpc::Status> refused_;  // a compressed answer: the status OnDone reports
    bool released_ = false;  // touched by the reading coroutine only
    std::shared_ptr<ReflectionAsk> self_;  // from start() until OnDone
};

// Reads one stream to its end, handing each answer to `on_answer` as it
// comes. `refused` prefixes a failure before any answer.
// (The callback is a reference: GCC 12 destroys a temporary handed to a
// coroutine's parameter twice.)
using OnAnswer = std::function<void(const Response&)>;
asio::awaitable<void> ask(reflection::ServerReflection::Stub& stub, Request request, Clock::time_point deadline,
                          std::string refused, const OnAnswer& on_answer) {
    auto executor = co_await asio::this_coro::executor;
    auto call = ReflectionAsk::start(stub, request, deadline, executor);
    struct CancelUnlessFinished {
        ReflectionAsk& call;
        ~CancelUnlessFinished() { call.finish(true); }
    } cancel_unless_finished{*call};
    std::size_t answers = 0;
    for (;;) {
        StreamEvent event = co_await call->events().async_receive(asio::use_awaitable);
        if (auto* answer = std::get_if<Response>(&event)) {
            ++answers;
            on_answer(*answer);
            if (Clock::now() >= deadline) throw Error(timed_out(kReflectionLabel, kReflectionLimit));
            call->read_next();
        } else if (std::holds_alternative<ReadEnd>(event)) {
            call->finish();
        } else {
            const auto& status = std::get<grpc::Status>(event);
            if (status.ok()) co_return;
            if (Clock::now() >= deadline) throw Error(timed_out(kReflectionLabel, kReflectionLimit));
            if (answers == 0) throw Error(refused + status_text(status, call->context()));
            throw Error("Reflection stream error: " + status_text(status, call->context()));
        }
    }
}

std::string over_limits(const ReflectionLimits& limits) {
    return "Reflection stream error: the server sent more than " + std::to_string(limits.files) + " files or " +
           std::to_string(limits.bytes >> 20) + " MiB of descriptors";
}

}  // namespace

void FileIntake::take(std::string_view serialized) {
    pb::FileDescriptorProto file;
    if (!file.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) return;
    // The JSON printer gives the types of package google.protobuf special
    // forms by their names, and a server's altered copy of them (a Struct
    // whose entries are no map) sends it into minutes of work on a short
    // message. Our own copies stand in for the well-known files; other files
    // declaring that package are skipped.
    if (file.package() == "google.protobuf") {
        const pb::FileDescriptor* own = pb::DescriptorPool::generated_pool()->FindFileByName(file.name());
        if (!own) return;
        file.Clear();
        own->CopyTo(&file);
    }
    const std::string& name = file.name();
    if (pool_.pool->FindFileByName(name) || waiting_.count(name)) return;  // a shared import sent again
    if (++kept_files_ > limits_.files || (kept_bytes_ += serialized.size()) > limits_.bytes)
        throw Error(over_limits(limits_));
    std::size_t missing = 0;
    for (const auto& import : file.dependency()) {
        if (pool_.pool->FindFileByName(import)) continue;
        ++missing;
        waiters_[import].push_back(name);
    }
    if (missing == 0) {
        add_with_waiters(std::move(file));
        return;
    }
    missing_[name] = missing;
    std::string key = name;
    waiting_.emplace(std::move(key), std::move(file));
}

void FileIntake::add_with_waiters(pb::FileDescriptorProto file) {
    std::vector<pb::FileDescriptorProto> ready;
    ready.push_back(std::move(file));
    while (!ready.empty()) {
        pb::FileDescriptorProto next = std::move(ready.back());
        ready.pop_back();
        // A file the pool refuses stays out, and so do the files waiting for it.
        if (!pool_.add(next)) continue;
        auto waiters = waiters_.find(next.name());
        if (waiters == waiters_.end()) continue;
        for (const auto& waiter : waiters->second) {
            auto count = missing_.find(waiter);
            if (count == missing_.end() || --count->second > 0) continue;
            missing_.erase(count);
            auto it = waiting_.find(waiter);
            if (it == waiting_.end()) continue;
            ready.push_back(std::move(it->second));
            waiting_.erase(it);
        }
        waiters_.erase(waiters);
    }
}

asio::awaitable<ProtoPool> reflect_services(Runtime& runtime, std::string address, bool use_tls,
                                            std::optional<std::string> service, ReflectionLimits limits) {
    const Clock::time_point deadline = Clock::now() + kReflectionLimit;
    const Clock::time_point connect_deadline = std::min(deadline, Clock::now() + kConnectLimit);
    // Arguments of awaited coroutines are named values throughout: GCC 12
    // destroys a temporary passed to a coroutine's parameter twice.
    std::string on_deadline = connect_deadline == deadline ? timed_out(kReflectionLabel, kReflectionLimit)
                                                           : timed_out(kConnectLabel, kConnectLimit);
    std::string command = "reflect_grpc_server";
    auto channel = co_await connect_grpc_channel(runtime, command, address, use_tls, connect_deadline, on_deadline);
    auto stub = reflection::ServerReflection::NewStub(channel);

    std::vector<std::string> names;
    if (service) {
        names.push_back(*service);
    } else {
        Request request;
        request.set_host("");
        request.set_list_services("");
        const OnAnswer take_names = [&](const Response& answer) {
            if (!answer.has_list_services_response()) return;
            for (const auto& listed : answer.list_services_response().service()) {
                if (listed.name() == kReflectionService) continue;
                if (names.size() == limits.services)
                    throw Error("Reflection stream error: the server listed more than " +
                                std::to_string(limits.services) + " services");
                names.push_back(listed.name());
            }
        };
        const std::string refused = "Reflection list_services failed: ";
        co_await ask(*stub, request, deadline, refused, take_names);
    }

    ProtoPool pool;
    FileIntake intake(pool, limits);
    const OnAnswer take_files = [&](const Response& answer) {
        if (!answer.has_file_descriptor_response()) return;
        for (const auto& bytes : answer.file_descriptor_response().file_descriptor_proto()) {
            intake.take(bytes);
            if (Clock::now() >= deadline) throw Error(timed_out(kReflectionLabel, kReflectionLimit));
        }
    };
    for (const auto& name : names) {
        Request request;
        request.set_host("");
        request.set_file_containing_symbol(name);
        const std::string refused = "Reflection for '" + name + "' failed: ";
        co_await ask(*stub, request, deadline, refused, take_files);
    }
    co_return pool;
}

asio::awaitable<ProtoPool> load_call_descriptors(Runtime& runtime, std::optional<std::string> proto_path,
                                                 std::string address, bool use_tls, std::string service,
                                                 std::vector<std::filesystem::path> own_dirs) {
    if (proto_path && !proto_path->empty()) {
        // Named, not a temporary of the co_await: GCC 12 destroys those twice.
        std::function<ProtoPool()> compile = [path = *proto_path, own_dirs] {
            return compile_user_proto_file(path, own_dirs);
        };
        co_return co_await on_compile_pool("compile_proto_file", std::move(compile));
    }
    std::optional<std::string> only = std::move(service);
    co_return co_await reflect_services(runtime, std::move(address), use_tls, std::move(only));
}

}  // namespace zolvet::grpc_client
