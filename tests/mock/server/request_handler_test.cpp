/*
 * Runs the mock server's request handling in memory, without a socket. JSON text is decoded into a
 * dataset and installed in a SharedDataset, and hand-built requests then go through
 * handle_mock_request, whose whole answer is compared. The fixture's dataset must be installed
 * before a request that expects a route, because a request only sees what is in the shared dataset
 * when it is handled. The later tests call the steps below the handler directly: query parsing,
 * the choice among examples, the dataset swap and the final framing of the HTTP text.
 */
#include "mock/server/request_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mock/server/dataset_reader.h"

namespace zolvet::mock_server {
namespace {

class RequestHandling : public ::testing::Test {
protected:
    void install(std::string_view json) {
        // The write handle is a local, so it is released when install returns, before a test goes
        // on to read the dataset through answer.
        auto write = dataset_.write();
        // The decoder takes routes both as positional rows and as keyed objects; the tests below
        // use one form or the other.
        write->install(normalize_dataset(lib::ArgDecoder<MockDataset>::decode(Json::parse(json))));
    }
    HttpResponse answer(std::string method, std::string target, std::vector<HttpHeader> headers = {}) {
        IncomingRequest request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.headers = std::move(headers);
        return handle_mock_request(request, dataset_);
    }
    std::string body_of(std::string method, std::string target, std::vector<HttpHeader> headers = {}) {
        return answer(std::move(method), std::move(target), std::move(headers)).body;
    }
    // GoogleTest builds a new fixture object for each test, so routes or a broken lock left by one
    // test do not reach the next.
    SharedDataset dataset_;
};

// The braces around collectionId and path are literal text in the reply; nothing is filled in.
constexpr std::string_view kNotMock = R"({"error":"Not a mock URL. Expected /mock/{collectionId}/{path}"})";

// Keeps order and duplicates, so comparing the result with a list also checks where a header
// stands and how often it occurs.
std::vector<std::string> names_of(const HttpResponse& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.name);
    return names;
}

TEST_F(RequestHandling, UrlsAndRoutes) {
    // Each example's body names its route.
    install(R"({"routes":[
        ["r","c1","GET","/users",[["e",null,200,[],"users"]]],
        ["r","c1","GET","/users",[["e",null,200,[],"shadowed"]]],
        ["r","c1","get","",[["e",null,200,[],"root"]]],
        ["r","c1","HEAD","/users",[["e",null,200,[],"head"]]],
        ["r","c1","GET","/a b",[["e",null,200,[],"blank"]]],
        ["r","c2","GET","/users",[["e",null,200,[],"c2"]]]]})");

    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view body;
    };
    // The collection is the segment after /mock/, and the rest without its query is the path:
    // "/mock/c1/users?page=2" looks up "/users" in c1. One trailing slash is ignored, and a bare
    // collection finds the route stored with an empty path. Methods match in any case, paths only
    // exactly, and the path is not percent-decoded, so "/a%20b" misses the route "/a b". Of two
    // equal routes the first wins. An empty collection is no mock URL. The byte 0xFF is not UTF-8
    // and comes back as U+FFFD.
    const Case cases[] = {
        {"GET", "/mock/c1/users", "users"},        {"GET", "/mock/c1/users/", "users"},
        {"GET", "/mock/c1/users?page=2", "users"}, {"GET", "/mock/c1", "root"},
        {"GET", "/mock/c1/", "root"},              {"HEAD", "/mock/c1/users", "head"},
        {"GET", "/mock/c2/users", "c2"},           {"gEt", "/mock/c1/users", "users"},
        {"GET", "/mock", kNotMock},                {"GET", "/mock/", kNotMock},
        {"GET", "/mock//users", kNotMock},         {"GET", "/mocks/a/b", kNotMock},
        {"GET", "/mock/c1/Users", R"({"error":"No mock route for GET /Users"})"},
        {"GET", "/mock/c1/a%20b", R"({"error":"No mock route for GET /a%20b"})"},
        {"POST", "/mock/c1/users", R"({"error":"No mock route for POST /users"})"},
        // The route-less body is written by the JSON writer, never spliced.
        {"GET", R"(/mock/c1/x"y\z)", R"({"error":"No mock route for GET /x\"y\\z"})"},
        {"GET", "/mock/c1/\xff", "{\"error\":\"No mock route for GET /\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpResponse r = answer(std::string(c.method), std::string(c.target));
        EXPECT_EQ(r.body, c.body);
    }
    // The table compares bodies only; here both kinds of miss, a foreign URL and an unknown route,
    // are shown to be 404.
    EXPECT_EQ(answer("GET", "/nope").status, 404u);
    EXPECT_EQ(answer("GET", "/mock/c1/nope").status, 404u);
}

// No dataset is installed here, so a 204 shows that OPTIONS is answered without a matching route,
// even for a target outside /mock/. A route lookup would have ended in 404.
TEST_F(RequestHandling, PreflightAndCommonHeaders) {
    for (std::string target : {"/anything", "/mock/c1/users"}) {
        HttpResponse r = answer("OPTIONS", target);
        EXPECT_EQ(r.status, 204u);
        EXPECT_EQ(r.body, "");
        // Exact equality also proves that no Content-Type accompanies the empty body.
        EXPECT_EQ(names_of(r), (std::vector<std::string>{"Server", "Access-Control-Allow-Origin",
                                                          "Access-Control-Allow-Methods",
                                                          "Access-Control-Allow-Headers", "Cache-Control"}));
    }
}

TEST_F(RequestHandling, ExampleHeadersAndBodies) {
    install(R"({"routes":[
        {"collectionId":"c","method":"GET","path":"/h","examples":[{"id":"e","status":201,"body":"b",
            "contentType":"text/plain","headers":[{"key":"content-TYPE","value":"dropped"},
            {"key":"Cache-Control","value":"max-age=1"},{"key":"Bad Name","value":"x"},
            {"key":"X-Ctl","value":"a\u0001b"},{"key":"X-Tab","value":"a\tb"},{"key":"X-Utf","value":"\u00e9"},
            {"key":"Content-Length","value":"99"},{"key":"Connection","value":"close"},
            {"key":"X-Dup","value":"1"},{"key":"X-Dup","value":"2"}]}]},
        {"collectionId":"c","method":"GET","path":"/badtype","examples":[{"id":"e","contentType":"a\nb"}]},
        {"collectionId":"c","method":"GET","path":"/none","examples":[]},
        {"collectionId":"c","method":"GET","path":"/off","examples":[{"id":"e","enabled":false}]},
        {"collectionId":"c","method":"GET","path":"/schema","examples":[{"id":"e","status":201,"sourceType":"schema"},
            {"id":"f","enabled":false}]},
        {"collectionId":"c","method":"GET","path":"/Schema","examples":[{"id":"e","sourceType":"Schema","body":"own",
            "schemaId":"s"}]},
        {"collectionId":"c","method":"GET","path":"/gen","examples":[{"id":"e","sourceType":"schema","schemaId":"s"}]},
        {"collectionId":"c","method":"GET","path":"/missing","examples":[{"id":"e","sourceType":"schema",
            "schemaId":"zz"}]}],
        "schemas":{"items":[{"id":"s","nodes":[{"name":"k","value":"v"}]}]}})");

    HttpResponse h = answer("GET", "/mock/c/h");
    EXPECT_EQ(h.status, 201u);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& x : h.headers) headers.emplace_back(x.name, x.value);
    // The example's contentType comes first, then its surviving headers in their own order, then
    // the common ones. Of the ten rows four survive. Dropped are the second content type (matched
    // in any case), the name with a space, the values with a control character or a non-ASCII
    // letter, and Content-Length and Connection, which describe the framing. A tab is allowed in a
    // value. Nothing is merged: X-Dup stays twice, and the example's Cache-Control stands beside
    // the common one, ahead of it.
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/plain"},
                           {"Cache-Control", "max-age=1"},
                           {"X-Tab", "a\tb"},
                           {"X-Dup", "1"},
                           {"X-Dup", "2"},
                           {"Server", "Zolvet Mock Server/1.1.3"},
                           {"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                           {"Access-Control-Allow-Headers", "*"},
                           {"Cache-Control", "no-store"}}));
    EXPECT_EQ(names_of(answer("GET", "/mock/c/badtype")).front(), "Server");  // refused Content-Type left out

    struct Case {
        std::string_view target;
        unsigned status;
        std::string_view body;
    };
    // A route without a usable example still answers 200, with a different message for "none
    // defined" and "none enabled". Schema trouble is reported in the body while the example's own
    // status stays, hence 201 for /schema and the default 200 for /missing. The source type is
    // compared exactly: "Schema" is not "schema", so that example sends its own body although it
    // names a schema. For /gen the node k with value v becomes {"k":"v"}.
    const Case cases[] = {
        {"/mock/c/none", 200, R"({"mock":true,"message":"No example defined for this route"})"},
        {"/mock/c/off", 200, R"({"mock":true,"message":"No enabled example for this route"})"},
        {"/mock/c/schema", 201, R"({"error":"No schema selected for this mock example"})"},
        {"/mock/c/Schema", 200, "own"},
        {"/mock/c/gen", 200, R"({"k":"v"})"},
        {"/mock/c/missing", 200, R"({"error":"Schema not found: zz"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpResponse r = answer("GET", std::string(c.target));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Content-Type is the first header, as the full list above shows; these examples set no
        // type and get the JSON default.
        EXPECT_EQ(r.headers.front().value, "application/json");
    }
}

TEST_F(RequestHandling, BrokenDatasetLockAnswers500) {
    // Nothing is installed, so a readable dataset would give 404 for this target; the 500 shows
    // that the broken lock is noticed before any route is looked up.
    dataset_.poison_for_test();
    HttpResponse r = answer("GET", "/mock/c/x");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"mock dataset lock poisoned"})");
}

TEST(ParseQuery, Table) {
    struct Case {
        std::string_view query;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    // Pairs are split at "&" and then at the first "=", so "a=1=2&b" gives a with "1=2" and b with
    // an empty value. An empty query has no pairs, but a lone "&" separates two empty ones.
    // Decoding comes after splitting and covers keys as well as values. A plus sign stays a plus,
    // and a malformed escape such as %zz or a cut-off %4 is kept as written.
    const Case cases[] = {
        {"", {}},
        {"page=%32", {{"page", "2"}}},
        {"a+b=c%2bd", {{"a+b", "c+d"}}},
        {"k=%zz%4", {{"k", "%zz%4"}}},
        {"k", {{"k", ""}}},
        {"&", {{"", ""}, {"", ""}}},
        {"a=1=2&b", {{"a", "1=2"}, {"b", ""}}},
        {"k=%ff&%C3%A9=%c3%a9", {{"k", ""}, {"\u00e9", "\u00e9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::pair<std::string, std::string>> got;
        for (auto& p : parse_query(c.query)) got.emplace_back(p.key, p.value);
        EXPECT_EQ(got, c.pairs);
    }
}

TEST(ChooseExample, Table) {
    auto example = [](std::string_view json) { return lib::ArgDecoder<MockExample>::decode(Json::parse(json)); };
    // 0: query page=2 (2 points); 1: header x-mode=a (1 point); 2: two header rows (2 points);
    // 3: no conditions (0 points).
    std::vector<MockExample> examples = {
        example(R"({"id":"q","matchQuery":[{"key":"page","value":"2"}]})"),
        example(R"({"id":"h","matchHeaders":[{"key":"x-mode","value":"a"}]})"),
        example(R"({"id":"hh","matchHeaders":[{"key":"x-mode","value":"a"},{"key":"x-other","value":"b"}]})"),
        example(R"({"id":"plain"})"),
    };
    // Holds pointers into the vector above, which must not grow or move after this point.
    // choose_example answers with a position in this list.
    std::vector<const MockExample*> all;
    for (auto& e : examples) all.push_back(&e);

    struct Case {
        std::string_view query;
        std::vector<HttpHeader> headers;
        // More than one entry means a tie, in which each listed example must turn up at some time.
        std::set<std::size_t> choices;  // the possible answers
    };
    // An example qualifies only if all its rows match; a query row is worth 2 points and a header
    // row 1. With page=2, X-Mode a and X-Other b the scores are 2, 1, 2 and 0, so 0 and 2 share
    // the top. Header names match in any case, while header values, query keys and query values
    // must be equal as text: "Page" is not "page" and "02" is not "2". The example without
    // conditions wins only when no conditioned one qualifies.
    const Case cases[] = {
        {"page=2", {}, {0}},
        {"page=%32", {}, {0}},
        {"Page=2", {}, {3}},
        {"page=02", {}, {3}},
        {"", {{"X-Mode", "a"}}, {1}},
        {"", {{"X-Mode", "A"}}, {3}},
        {"page=2", {{"X-Mode", "a"}}, {0}},                          // 2 points beat 1
        {"page=2", {{"X-Mode", "a"}, {"X-Other", "b"}}, {0, 2}},     // 2 and 2 tie
        {"x=1&page=2&page=3", {}, {0}},                             // any occurrence satisfies a row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::set<std::size_t> seen;
        // Ties are broken by chance, so one call proves little. If both sides are equally likely,
        // 64 draws miss one of them with probability 2 to the power of -63, and the exact set
        // comparison below stays dependable.
        for (int i = 0; i < 64; ++i) seen.insert(choose_example(all, parse_query(c.query), c.headers));
        EXPECT_EQ(seen, c.choices);
    }
    // Nothing qualifies: the first enabled example answers.
    std::vector<const MockExample*> conditioned = {&examples[1], &examples[0]};
    // The list is in reversed order on purpose: position 0 is examples[1], so the result is shown
    // to index the list passed in.
    EXPECT_EQ(choose_example(conditioned, parse_query("q=1"), {}), 0u);
}

// A request keeps the dataset it started with while it builds its answer,
// without the lock: a swap from the same thread would otherwise wait forever.
TEST(SharedDatasetSwap, ARequestHoldsItsDatasetWithoutTheLock) {
    SharedDataset shared;
    auto dataset_of = [](std::string_view json) {
        return normalize_dataset(lib::ArgDecoder<MockDataset>::decode(Json::parse(json)));
    };
    // The write handle is a temporary that dies at the semicolon. Kept in a variable, it would
    // still be held when the second write below asks for the lock.
    shared.write()->install(dataset_of(R"({"routes":[{"collectionId":"c","method":"GET","path":"/old"}]})"));
    // The shared pointer owns the old dataset, so its routes stay readable after the swap.
    std::shared_ptr<const MockDataset> in_hand = shared.snapshot();
    shared.write()->install(dataset_of(R"({"routes":[]})"));
    // Must be an ASSERT, since the next line reads element 0.
    ASSERT_EQ(in_hand->routes.size(), 1u);
    EXPECT_EQ(in_hand->routes[0].path, "/old");
    EXPECT_TRUE(shared.snapshot()->routes.empty());
    shared.poison_for_test();
    // A broken lock is reported by a null snapshot and not by an exception, so a caller has to
    // test the pointer before using it.
    EXPECT_EQ(shared.snapshot(), nullptr);
}

TEST(SerializeResponse, Framing) {
    HttpResponse r;
    r.status = 200;
    r.add_header("Content-Type", "application/json");
    r.body = "{}";
    // The arguments after the response are: leave out the body, keep the connection open, and the
    // HTTP version as 11 or 10. HTTP/1.1 connections persist by default, so keeping one open needs
    // no Connection header.
    EXPECT_EQ(serialize_response(r, false, true, 11),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    // Without the body, as for HEAD, Content-Length still gives the 2 bytes the body would have.
    // Closing is announced, since it departs from the 1.1 default.
    EXPECT_EQ(serialize_response(r, true, false, 11),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
    // In HTTP/1.0 closing is the default, so here keeping the connection open must be announced.
    EXPECT_EQ(serialize_response(r, false, true, 10),
              "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: keep-alive\r\n\r\n{}");
    r.status = 204;
    // The body is still "{}", yet 204 sends neither it nor a Content-Length, because that status
    // allows no content.
    EXPECT_EQ(serialize_response(r, false, true, 11), "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n");
    r.status = 299;
    // A status without a known reason phrase gets "Unknown". The 25 characters reach just past the
    // status line, into the first header name.
    EXPECT_EQ(serialize_response(r, false, true, 11).substr(0, 25), "HTTP/1.1 299 Unknown\r\nCon");
}

}  // namespace
}  // namespace zolvet::mock_server
