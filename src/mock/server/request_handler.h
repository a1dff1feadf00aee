// The mock server thread: takes requests one at a time and answers each from
// the shared dataset. Never takes the state lock; takes the dataset lock for
// reading once per request, only long enough to take the installed dataset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mock/server/dataset.h"
#include "mock/server/http_server.h"
#include "mock/server/shared_dataset.h"

namespace zolvet::mock_server {

struct QueryPair {
    std::string key;
    std::string value;
};

// Cut at every "&", then at the first "="; "%XY" decoded, "+" kept, a key or
// value that does not decode to UTF-8 becomes empty.
std::vector<QueryPair> parse_query(std::string_view query);

// The position, among the route's enabled examples, of the one that answers.
std::size_t choose_example(const std::vector<const MockExample*>& enabled, const std::vector<QueryPair>& query,
                           const std::vector<HttpHeader>& headers);

// The answer to one request, common headers included.
HttpResponse handle_mock_request(const IncomingRequest& request, const SharedDataset& dataset);

// How the serving loop ended.
enum class LoopEnd { Stopped, Failed };

// The serving loop: answers requests until `stop` is received or the server
// fails, then releases the server (closing its listener) and the dataset.
LoopEnd mock_server_handle(std::shared_ptr<HttpServer> server, std::shared_ptr<const SharedDataset> dataset,
                           std::shared_ptr<StopSignal> stop);

}  // namespace zolvet::mock_server
