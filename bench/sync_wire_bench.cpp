// Sync wire figures, side by side in one run:
//  (a) decoding a 1,000-change pull reply (about 1 MB) against a plain
//      nlohmann::ordered_json::parse of the same bytes; the same for 1,000
//      changes whose data are wide objects (1,000 members each), and the
//      decoding time per member of one record of 1k, 10k and 80k members
//      (flat when decoding is linear);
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
#include "net/http/transfer_loop.h"
#include "support/fake_cloud_process.h"
#include "sync/engine/cloud_target.h"

using namespace zolvet;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts the timings and takes the one at index runs / 2, so 31 runs give times[15], the true
// middle, and a single run gives its own time. `runs` must be at least 1, since the index is read
// without a check for an empty list.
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

// Appends straight to the vector underneath the ordered object. Inserting by key would search the
// members already present each time, which for 80,000 members comes to billions of comparisons.
// Skipping that search is allowed only because every "field_<m>" name is different.
Json wide_object(int members) {
    Json data = Json::object();
    auto& list = static_cast<Json::object_t::Container&>(data.get_ref<Json::object_t&>());
    list.reserve(members);
    for (int m = 0; m < members; ++m) list.emplace_back("field_" + std::to_string(m), m);
    return data;
}

std::string wide_pull_reply(int changes, int members) {
    Json list = Json::array();
    Json data = wide_object(members);
    for (int i = 0; i < changes; ++i) {
        // The wide object is built once and repeated in each record; only entity_id and server_seq
        // differ between records.
        list.push_back(Json{{"entity_type", "collections"}, {"entity_id", "c" + std::to_string(i)}, {"deleted", false},
                            {"version", 1}, {"server_seq", i + 1}, {"updated_at", 1}, {"data", data}});
    }
    Json reply = Json::object();
    reply["changes"] = std::move(list);
    // Matches the last record's server_seq: with 1,000 changes, i ends at 999 and its server_seq
    // is 1,000.
    reply["max_seq"] = changes;
    reply["has_more"] = false;
    return to_compact(reply);
}

std::string pull_reply(int changes) {
    Json reply = Json::object();
    Json list = Json::array();
    for (int i = 0; i < changes; ++i) {
        Json data = Json::object();
        data["name"] = "request " + std::to_string(i);
        data["url"] = "https://example.test/api/v1/items/" + std::to_string(i);
        // These 800 letters make up most of a record, so 1,000 records come to about 1 MB.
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
    // Both sides read the same string, so the ratio compares only the decoding work. Building the
    // reply stays outside the timed part.
    double ours = median_ms(31, [&] { sync::decode_pull_response(body); });
    double plain = median_ms(31, [&] { Json parsed = Json::parse(body); });
    std::printf("pull reply %zu bytes: decode %.2f ms, ordered_json::parse %.2f ms, ratio %.2f (goal <= 1.5)\n",
                body.size(), ours, plain, ours / plain);

    std::string wide = wide_pull_reply(1000, 1000);
    // A million members take far longer per run, hence 5 runs and not 31. The ratio printed below
    // is plain over ours, the reverse of the first one, so here a larger figure is better.
    double wide_ours = median_ms(5, [&] { sync::decode_pull_response(wide); });
    double wide_plain = median_ms(5, [&] { Json parsed = Json::parse(wide); });
    std::printf("wide pull reply %zu bytes (1,000 x 1,000 members): decode %.2f ms, ordered_json::parse %.2f ms, "
                "%.2fx faster (goal >= 2)\n",
                wide.size(), wide_ours, wide_plain, wide_plain / wide_ours);
    for (int members : {1'000, 10'000, 80'000}) {
        std::string one = wide_pull_reply(1, members);
        double ms = median_ms(5, [&] { sync::decode_pull_response(one); });
        // Milliseconds times 1e6 are nanoseconds: 2 ms for 10,000 members prints 200 ns per
        // member. A cost that grew with the square of the members would show as a rising figure
        // from row to row.
        std::printf("one record of %d members (%zu bytes): decode %.2f ms, %.1f ns per member\n", members,
                    one.size(), ms, ms * 1e6 / members);
    }

    // (b) one push
    test::FakeCloudProcess cloud({"tok=u1"});
    Runtime runtime;
    NullEmitter emitter;
    lib::App app(runtime, emitter, lib::AppPaths{});
    app.states().manage(std::make_shared<http::TransferLoop>());
    sync::SyncAuth auth{cloud.base_url(), "dev1", "tok", "u1"};
    Json ops = Json::array();
    for (int i = 0; i < 200; ++i) {
        sync::OutboxEntry row;
        row.entity_type = "collections";
        row.entity_id = "c" + std::to_string(i);
        row.op = "upsert";
        // 200 rows of 15,000 letters give the 3,000,000 bytes that dominate the push.
        row.fields = Json{{"set", Json{{"blob", std::string(15'000, 'x')}}}, {"unset", Json::array()}};
        row.created_at = 1;
        ops.push_back(sync::wire_op("", row, 1));
    }
    std::string push = to_compact(sync::push_body("dev1", ops));
    std::string path = "/tmp/zolvet-sync-bench-push.json";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // curl first reads it.
    std::ofstream(path) << push;
    auto target = sync::personal_cloud_target(auth);
    auto send_once = [&] {
        sync::CloudRequest bare{"POST", sync::scope_endpoint_url(target, "push"), {}, push};
        auto request = sync::cloud_request_headers(target, std::move(bare));
        // The coroutine runs on the runtime's worker executor while this thread blocks in get(),
        // so the timing covers the whole exchange. An exception from the coroutine is rethrown
        // here.
        auto response = boost::asio::co_spawn(runtime.worker_executor(),
                                              sync::send_cloud_request(app, target, std::move(request)),
                                              boost::asio::use_future)
                            .get();
        // Decoding the reply counts in the engine's time, whereas curl throws its reply away.
        sync::read_cloud_reply(response, &sync::decode_push_response);
    };
    // The empty 'Expect:' header stops curl from asking for a "100 Continue" before a large body,
    // which could add a wait. --data-binary sends the file's bytes unchanged.
    std::string curl = "curl -s -o /dev/null -X POST -H 'Authorization: Bearer tok' -H 'X-Client-Id: dev1' "
                       "-H 'Accept: application/json' -H 'Content-Type: application/json' -H 'Expect:' "
                       "--data-binary @" + path + " " + cloud.base_url() + "/sync/personal/push";
    // Interleaved, so the fake's growing store weighs on both alike.
    std::vector<double> engine_times, curl_times;
    for (int i = 0; i < 9; ++i) {
        engine_times.push_back(median_ms(1, send_once));
        // This time includes starting a shell and the curl process, as each round runs the command
        // anew.
        curl_times.push_back(median_ms(1, [&] { (void)std::system(curl.c_str()); }));
    }
    std::sort(engine_times.begin(), engine_times.end());
    std::sort(curl_times.begin(), curl_times.end());
    // Index 4 is the middle of the 9 sorted rounds and has to change along with the loop count
    // above.
    double engine = engine_times[4];
    double with_curl = curl_times[4];
    std::printf("push of %zu bytes: engine %.2f ms, curl %.2f ms, ratio %.2f (goal <= 1.2)\n", push.size(), engine,
                with_curl, engine / with_curl);
    std::remove(path.c_str());
    runtime.shutdown();
    return 0;
}
