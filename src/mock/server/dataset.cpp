/*
 * Puts routes into the form in which requests are looked up, and writes the server's status as
 * JSON.
 */
#include "mock/server/dataset.h"

#include <fmt/format.h>

#include "core/white_space.h"
#include "mock/schema/unicode_case.h"

namespace zolvet::mock_server {

std::string normalize_path(std::string_view path) {
    std::string_view trimmed = trim_white_space(path);
    std::string out;
    out.reserve(trimmed.size() + 1);
    if (trimmed.empty() || trimmed.front() != '/') out.push_back('/');
    out.append(trimmed);
    while (!out.empty() && out.back() == '/') out.pop_back();
    // A path of slashes alone has lost them all by now: "///" shrinks to "" and becomes "/".
    if (out.empty()) out = "/";
    return out;
}

MockDataset normalize_dataset(MockDataset dataset) {
    for (MockRoute& route : dataset.routes) {
        route.method = schema_mock::to_upper_full(route.method);
        route.path = normalize_path(route.path);
        // A second pass can change the path again: "/a /" first gives "/a " and only then "/a",
        // because trimming comes before the slashes are dropped.
        route.lookup_path = normalize_path(route.path);
    }
    return dataset;
}

Json to_json(const MockStatus& status) {
    Json out = Json::object();
    out["running"] = status.running;
    out["port"] = status.port ? Json(*status.port) : Json(nullptr);
    out["baseUrl"] = status.port ? Json(fmt::format("http://127.0.0.1:{}", *status.port)) : Json(nullptr);
    out["routeCount"] = status.route_count;
    return out;
}

}  // namespace zolvet::mock_server
