// zolvet-host with two probe commands bound ("bench_sync", "bench_async"),
// so the round-trip driver can time both modes through the real host loop.
#include <string>
#include <vector>

#include "lib/app.h"
#include "lib/headless_host.h"

int main(int argc, char** argv) {
    using namespace zolvet;
    std::vector<std::string> args(argv, argv + argc);
    return lib::run_headless_host(args, [](lib::App& app) {
        app.commands().bind_for_test("bench_sync", lib::Mode::Sync, [](lib::Invocation& in) -> Json {
            return in.opt<Json>("echo").value_or(Json());
        });
        app.commands().bind_for_test("bench_async", lib::Mode::Async, [](lib::Invocation& in) -> Json {
            return in.opt<Json>("echo").value_or(Json());
        });
    });
}
