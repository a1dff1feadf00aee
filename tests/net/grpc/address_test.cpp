/*
 * Checks how a user's gRPC address is completed with a scheme and reduced to a host:port target,
 * and how a request path is built. The completed address is the input of the second step, so the
 * first test chains the two.
 */
#include "net/grpc/address.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::grpc_client {
namespace {

TEST(GrpcAddress, CompletionAndTarget) {
    struct Case {
        std::string_view address;
        bool tls;
        std::string_view completed;
        std::string_view target;
    };
    const Case cases[] = {
        {"localhost:50051", false, "http://localhost:50051", "localhost:50051"},
        {"localhost:50051", true, "https://localhost:50051", "localhost:50051"},
        {"http://h:1", true, "http://h:1", "h:1"},
        {"https://h", false, "https://h", "h:443"},
        {"h", false, "http://h", "h:80"},
        {"[::1]:9000/", false, "http://[::1]:9000/", "[::1]:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string completed = complete_address(c.address, c.tls);
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(grpc_target(completed), c.target);
    }
    // These go straight to grpc_target and share one message, whether host, port or address is at
    // fault.
    for (std::string_view bad : {"http://", "http://:80", "http://a b:1", "http://h:99999", "http://h:x", "http://[zz]:1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(zolvet::test::error_of([&] { grpc_target(bad); }), "invalid URI");
    }
}

TEST(GrpcAddress, RequestPath) {
    EXPECT_EQ(request_path("demo.Greeter", "SayHello"), "/demo.Greeter/SayHello");
    // The message quotes the whole joined path, and the space makes it invalid.
    EXPECT_EQ(zolvet::test::error_of([] { request_path("a b", "m"); }), "Invalid gRPC path '/a b/m': invalid uri character");
}

}  // namespace
}  // namespace zolvet::grpc_client
