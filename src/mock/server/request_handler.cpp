/*
 * Runs the serving loop and turns each parsed request into a mock answer. A request goes from
 * receive() to handle_mock_request, which settles OPTIONS and paths outside /mock/ itself and
 * hands the others to answer_from_dataset. That finds the route, lets choose_example score its
 * enabled examples against the query and headers, and builds the response from the winner.
 * Matching works on views and pointers into the request and the dataset snapshot, so both must
 * stay alive until the response is built. Only the tie-break state carries over from one request
 * to the next.
 */
#include "mock/server/request_handler.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "core/percent_decode.h"
#include "core/utf8_check.h"
#include "mock/schema/generator.h"
#include "mock/schema/unicode_case.h"

namespace zolvet::mock_server {
namespace {

using schema_mock::equals_ignoring_ascii_case;

// Upper bound on one wait in receive(); when it runs out, the serving loop checks the stop signal
// again even if no wake-up came.
constexpr auto kStopPollInterval = std::chrono::milliseconds(250);

constexpr std::string_view kNotMockUrl = R"({"error":"Not a mock URL. Expected /mock/{collectionId}/{path}"})";
constexpr std::string_view kDatasetPoisoned = R"({"error":"mock dataset lock poisoned"})";
constexpr std::string_view kNoExamples = R"({"mock":true,"message":"No example defined for this route"})";
constexpr std::string_view kNoEnabledExample = R"({"mock":true,"message":"No enabled example for this route"})";
constexpr std::string_view kNoSchemaSelected = R"({"error":"No schema selected for this mock example"})";


// Query pieces that do not decode to UTF-8 read as empty.
std::string percent_decode(std::string_view text) {
    std::string out = percent_decode_bytes(text);
    if (!is_valid_utf8(out)) out.clear();
    return out;
}

HttpResponse json_response(unsigned status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.add_header("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

void add_common_headers(HttpResponse& response) {
    response.add_header("Server", "Zolvet Mock Server/1.1.3");
    response.add_header("Access-Control-Allow-Origin", "*");
    response.add_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    response.add_header("Access-Control-Allow-Headers", "*");
    response.add_header("Cache-Control", "no-store");
}

// One process-wide xorshift64 state for picking among tied examples; seeded
// on first use and kept across server restarts.
std::atomic<std::uint64_t> tie_break_state{0};

// Returns an index below count, which must not be zero because of the modulo. The load and store
// are separate steps, so two concurrent calls could draw the same number; that would only repeat a
// pick.
std::size_t tie_break(std::size_t count) {
    std::uint64_t x = tie_break_state.load(std::memory_order_relaxed);
    // Zero can mark "not seeded yet" because xorshift never reaches it from a nonzero state. It
    // would also never leave it, hence the "| 1" on the clock seed and the fixed seed for a clock
    // set before 1970.
    if (x == 0) {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        if (since_epoch.count() < 0) {
            x = 0x9e3779b97f4a7c15ULL;
        } else {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
            x = static_cast<std::uint64_t>(ns) | 1;
        }
    }
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    tie_break_state.store(x, std::memory_order_relaxed);
    return static_cast<std::size_t>(x % count);
}

// Key and value must match exactly within the same pair. With a repeated key, one fitting pair is
// enough: a=1&a=2 satisfies the row a=2.
bool query_row_holds(const KeyValue& row, const std::vector<QueryPair>& query) {
    for (const QueryPair& pair : query) {
        if (pair.key == row.key && pair.value == row.value) return true;
    }
    return false;
}

// Header names match in any ASCII case, values only exactly.
bool header_row_holds(const KeyValue& row, const std::vector<HttpHeader>& headers) {
    for (const HttpHeader& header : headers) {
        if (equals_ignoring_ascii_case(header.name, row.key) && header.value == row.value) return true;
    }
    return false;
}

// The example's score, or none when it does not qualify.
std::optional<std::int32_t> score_of(const MockExample& example, const std::vector<QueryPair>& query,
                                     const std::vector<HttpHeader>& headers) {
    // Every row must hold or the example drops out; there is no partial credit. A query row counts
    // 2 and a header row 1, so two query rows and one header row give 5. An example without rows
    // scores 0 and still qualifies for any request.
    std::int32_t score = 0;
    if (example.match_query && !example.match_query->empty()) {
        if (query.empty()) return std::nullopt;
        for (const KeyValue& row : *example.match_query) {
            if (!query_row_holds(row, query)) return std::nullopt;
            score += 2;
        }
    }
    if (example.match_headers && !example.match_headers->empty()) {
        if (headers.empty()) return std::nullopt;
        for (const KeyValue& row : *example.match_headers) {
            if (!header_row_holds(row, headers)) return std::nullopt;
            score += 1;
        }
    }
    return score;
}

// The caller must have checked that path_part starts with "/mock/". For "/mock/c1/users/7", rest
// is "c1/users/7", the collection id "c1" and the route path "users/7".
HttpResponse answer_from_dataset(const IncomingRequest& request, std::string_view path_part, std::string_view query,
                                 const SharedDataset& shared) {
    // "/mock/" + collection id, then "/" + route path (or nothing).
    std::string_view rest = path_part.substr(6);
    std::size_t slash = rest.find('/');
    std::string_view collection_id = rest.substr(0, slash);
    std::string_view route_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (collection_id.empty()) return json_response(404, std::string(kNotMockUrl));
    std::string request_path = normalize_path(route_path);

    // The dataset lock is held only to take the installed dataset: a swap
    // never waits for a body being generated, and this request finishes with
    // the dataset it started with.
    std::shared_ptr<const MockDataset> dataset = shared.snapshot();
    if (!dataset) return json_response(500, std::string(kDatasetPoisoned));

    // The first matching route wins, so dataset order decides between duplicates. The pointer
    // leads into the snapshot held above.
    const MockRoute* route = nullptr;
    for (const MockRoute& candidate : dataset->routes) {
        if (candidate.collection_id == collection_id && equals_ignoring_ascii_case(candidate.method, request.method) &&
            candidate.lookup_path == request_path) {
            route = &candidate;
            break;
        }
    }
    if (!route) {
        // Written by the JSON writer: a path holding quotes or backslashes
        // must not break the body or add members to it.
        Json body = {{"error", "No mock route for " + request.method + " " + request_path}};
        // The path may hold bytes that are not UTF-8; with the replace handler dump() substitutes
        // them, where the default handler would throw.
        return json_response(404, body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
    }
    if (route->examples.empty()) return json_response(200, std::string(kNoExamples));

    std::vector<const MockExample*> enabled;
    enabled.reserve(route->examples.size());
    for (const MockExample& example : route->examples) {
        if (example.is_enabled()) enabled.push_back(&example);
    }
    if (enabled.empty()) return json_response(200, std::string(kNoEnabledExample));

    // The index counts within enabled, not route->examples. enabled is not empty here, so the
    // fallback position 0 is valid.
    const MockExample& chosen = *enabled[choose_example(enabled, parse_query(query), request.headers)];
    HttpResponse response;
    response.status = chosen.status;
    if (chosen.source_type && *chosen.source_type == "schema") {
        if (chosen.schema_id && !chosen.schema_id->empty()) {
            response.body = schema_mock::schema_mock_body(*chosen.schema_id, dataset->schemas);
        } else {
            // Only the body reports the missing schema; the status stays the example's own.
            response.body = std::string(kNoSchemaSelected);
        }
    } else {
        response.body = chosen.body;
    }
    response.add_header("Content-Type", chosen.content_type ? std::string_view(*chosen.content_type)
                                                            : std::string_view("application/json"));
    // The example's content type was already added above, so a row with that name is skipped to
    // avoid a second Content-Type.
    for (const KeyValue& row : chosen.headers) {
        if (equals_ignoring_ascii_case(row.key, "Content-Type")) continue;
        response.add_header(row.key, row.value);
    }
    return response;
}

}  // namespace

// Cutting comes before decoding, so an encoded separator stays part of its value: "a=1&b&c=x%3Dy"
// gives (a, 1), (b, empty) and (c, x=y). A trailing "&" adds a pair with empty key and value.
std::vector<QueryPair> parse_query(std::string_view query) {
    std::vector<QueryPair> pairs;
    if (query.empty()) return pairs;
    std::size_t start = 0;
    while (true) {
        std::size_t end = query.find('&', start);
        std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.push_back({percent_decode(piece), std::string()});
        } else {
            pairs.push_back({percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1))});
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pairs;
}

// Keeps the positions that share the best score so far; a higher score restarts the list. Scores
// 2, none, 3, 3 leave positions 2 and 3, and tie_break picks one.
std::size_t choose_example(const std::vector<const MockExample*>& enabled, const std::vector<QueryPair>& query,
                           const std::vector<HttpHeader>& headers) {
    std::vector<std::size_t> candidates;
    std::int64_t best = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < enabled.size(); ++i) {
        auto score = score_of(*enabled[i], query, headers);
        if (!score) continue;
        if (*score > best) {
            best = *score;
            candidates.assign(1, i);
        } else if (*score == best) {
            candidates.push_back(i);
        }
    }
    // No example qualifies, so the first enabled one answers anyway. The caller must pass a
    // non-empty list for this position to exist.
    if (candidates.empty()) return 0;
    if (candidates.size() == 1) return candidates.front();
    return candidates[tie_break(candidates.size())];
}

HttpResponse handle_mock_request(const IncomingRequest& request, const SharedDataset& dataset) {
    HttpResponse response;
    if (request.method == "OPTIONS") {
        response.status = 204;  // a CORS preflight, whatever the URL
    } else {
        std::string_view target = request.target;
        std::size_t question = target.find('?');
        std::string_view path_part = target.substr(0, question);
        std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        // substr clips at the end of a shorter path, so "/mock" without the final slash compares
        // unequal and gets the 404.
        if (path_part.substr(0, 6) != "/mock/") {
            response = json_response(404, std::string(kNotMockUrl));
        } else {
            response = answer_from_dataset(request, path_part, query, dataset);
        }
    }
    add_common_headers(response);
    return response;
}

LoopEnd mock_server_handle(std::shared_ptr<HttpServer> server, std::shared_ptr<const SharedDataset> dataset,
                           std::shared_ptr<StopSignal> stop) {
    HttpServer* raw = server.get();
    // The waker captures a bare pointer, so the stop signal does not become an owner that keeps
    // the server and its listener alive.
    stop->set_waker([raw] { raw->wake(); });
    LoopEnd end = LoopEnd::Stopped;
    IncomingRequest request;
    while (!stop->received()) {
        auto outcome = server->receive(kStopPollInterval, *stop, request);
        // Nothing means either that the wait ran out or that stop arrived; the loop condition
        // tells them apart.
        if (outcome == HttpServer::Outcome::Nothing) continue;
        if (outcome == HttpServer::Outcome::Failure) {
            end = LoopEnd::Failed;
            break;
        }
        server->respond(request, handle_mock_request(request, *dataset));
    }
    // Detached before the server is released; otherwise a later send() would call wake() through a
    // dangling pointer.
    stop->set_waker(nullptr);
    // The last request still shares ownership of its connection, so that is let go before the
    // server.
    request = {};
    server.reset();
    dataset.reset();
    return end;
}

}  // namespace zolvet::mock_server
