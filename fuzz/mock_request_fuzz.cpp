// The mock server's handling of one request: method, target and headers
// come straight from the network. Input: lines "method", "target", then
// "name: value" headers. Every answer carries the five common headers last.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz.h"
#include "mock/server/dataset_reader.h"
#include "mock/server/request_handler.h"

namespace {

using namespace zolvet;

// Built on the first call and shared by later inputs, so the fixed dataset is parsed and installed
// once per process and an input pays only for its own request.
mock_server::SharedDataset& dataset() {
    static mock_server::SharedDataset shared;
    static bool installed = [] {
        // The second route answers from schema "s", whose field "r" refers back to "s", so a
        // generated body has to deal with a schema that contains itself.
        auto json = Json::parse(R"({"routes":[
            ["r","c","GET","/users",[["q",null,200,[["X","1"]],"b",null,[["page","2"]]],["h",null,201,[],"h",null,null,
                [["x-mode","a"]]]]],
            ["r","c","POST","/",[["s",null,200,[],"",null,null,null,null,"schema","s"]]]],
            "schemas":{"items":[["s",null,[["n","array",null,null,[],1,3,[["x","integer","{{randomInt}}"]]],
                ["r","ref",null,"s"]]]]}})");
        shared.write()->install(mock_server::normalize_dataset(lib::ArgDecoder<mock_server::MockDataset>::decode(json)));
        return true;
    }();
    (void)installed;
    return shared;
}

// Cuts the first line off rest: "GET\n/users" gives "GET", then "/users", then empty text. Without
// a newline the whole remainder is the line and rest must become empty, since npos + 1 wraps to 0
// and the header loop would never end.
std::string_view next_line(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    mock_server::IncomingRequest request;
    request.method = std::string(next_line(rest));
    request.target = std::string(next_line(rest));
    while (!rest.empty()) {
        std::string_view line = next_line(rest);
        std::size_t colon = line.find(':');
        // The split is at the first colon and nothing is trimmed: "a: b:c" gives "a" and " b:c". A
        // line without a colon becomes a name with an empty value.
        request.headers.push_back({std::string(line.substr(0, colon)),
                                   colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
    }
    mock_server::HttpResponse response = mock_server::handle_mock_request(request, dataset());
    // The size is tested first because back() on an empty list is undefined.
    FUZZ_CHECK(response.headers.size() >= 5 && response.headers.back().name == "Cache-Control");
    (void)mock_server::serialize_response(response, false, true, 11);
    return 0;
}
