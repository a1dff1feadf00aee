// Runs one coroutine to its end on a private io_context, for tests of code
// that is a coroutine but does not wait on anything outside the test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace zolvet::mcp::test {

template <class T>
T run_sync(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        if (e) {
            failure = e;
        } else {
            result = std::move(value);
        }
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace zolvet::mcp::test
