// Sync wire figures, side by side in one run:
//  (a) decoding a 1,000-change pull reply (about 1 MB) against a plain
//      nlohmann::ordered_json::parse of the same bytes;
//  (b) one 200-op push (about 3 MB) to the fake cloud against the curl
//      program posting the same body there.
// Prints the medians and the two ratios.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "support/fake_cloud_process.h"
#include "sync/engine/cloud_target.h"

using namespace zolvet;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double median_ms(int runs, F&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string pull_reply(int changes) {
    Json reply = Json::object();
    Json list = Json::array();
    for (int i = 0; i < changes; ++i) {
        Json data = Json::object();
        data["name"] = "request " + std::to_string(i);
        data["url"] = "https://example.test/api/v1/items/" + std::to_string(i);
        data["body"] = std::string(800, 'b');
        list.push_back(Json{{"entity_type", "requests"}, {"entity_id", "r" + std::to_string(i)}, {"deleted", false},
                            {"version", 3}, {"server_seq", i + 1}, {"updated_at", 1700000000000 + i}, {"data", data}});
    }
    reply["changes"] = std::move(list);
    reply["max_seq"] = changes;
    reply["has_more"] = false;
    return to_compact(reply);
}

}  // namespace

int main() {
    // (a) decoding
    std::string body = pull_reply(1000);
    double ours = median_ms(31, [&] { sync::decode_pull_response(body); });
    double plain = median_ms(31, [&] { Json parsed = Json::parse(body); });
    std::printf("pull reply %zu bytes: decode %.2f ms, ordered_json::parse %.2f ms, ratio %.2f (goal <= 1.5)\n",
                body.size(), ours, plain, ours / plain);

    // (b) one push
    test::FakeCloudProcess cloud({"tok=u1"});
    Runtime runtime;
    NullEmitter emitter;
    lib::App app(runtime, emitter, lib::AppPaths{});
    sync::SyncAuth auth{cloud.base_url(), "dev1", "tok", "u1"};
    Json ops = Json::array();
    for (int i = 0; i < 200; ++i) {
        sync::OutboxEntry row;
        row.entity_type = "collections";
        row.entity_id = "c" + std::to_string(i);
        row.op = "upsert";
        row.fields = Json{{"set", Json{{"blob", std::string(15'000, 'x')}}}, {"unset", Json::array()}};
        row.created_at = 1;
        ops.push_back(sync::wire_op("", row, 1));
    }
    std::string push = to_compact(sync::push_body("dev1", ops));
    std::string path = "/tmp/zolvet-sync-bench-push.json";
    std::ofstream(path) << push;
    auto target = sync::personal_cloud_target(auth);
    auto send_once = [&] {
        sync::CloudRequest bare{"POST", sync::scope_endpoint_url(target, "push"), {}, push};
        auto request = sync::cloud_request_headers(target, std::move(bare));
        auto response = boost::asio::co_spawn(runtime.worker_executor(),
                                              sync::send_cloud_request(app, target, std::move(request)),
                                              boost::asio::use_future)
                            .get();
        sync::read_cloud_reply(response, &sync::decode_push_response);
    };
    std::string curl = "curl -s -o /dev/null -X POST -H 'Authorization: Bearer tok' -H 'X-Client-Id: dev1' "
                       "-H 'Accept: application/json' -H 'Content-Type: application/json' -H 'Expect:' "
                       "--data-binary @" + path + " " + cloud.base_url() + "/sync/personal/push";
    // Interleaved, so the fake's growing store weighs on both alike.
    std::vector<double> engine_times, curl_times;
    for (int i = 0; i < 9; ++i) {
        engine_times.push_back(median_ms(1, send_once));
        curl_times.push_back(median_ms(1, [&] { (void)std::system(curl.c_str()); }));
    }
    std::sort(engine_times.begin(), engine_times.end());
    std::sort(curl_times.begin(), curl_times.end());
    double engine = engine_times[4];
    double with_curl = curl_times[4];
    std::printf("push of %zu bytes: engine %.2f ms, curl %.2f ms, ratio %.2f (goal <= 1.2)\n", push.size(), engine,
                with_curl, engine / with_curl);
    std::remove(path.c_str());
    runtime.shutdown();
    return 0;
}
