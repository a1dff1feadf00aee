// The bridge's endpoint check: an accepted URL is plain http:// whose host,
// read the way the check defines it, is a loopback name.
#include <string>

#include "fuzz/fuzz.h"
#include "mcp_bridge/arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url = zolvet::fuzz::as_text(data, size);
    if (!zolvet::mcp_bridge::is_allowed_endpoint(url)) return 0;
    FUZZ_CHECK(url.starts_with("http://"));
    std::string_view rest = url.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    FUZZ_CHECK(authority.find('@') == std::string_view::npos);
    std::string host(authority.substr(0, authority.rfind(':')));
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    FUZZ_CHECK(host == "127.0.0.1" || host == "localhost");
    return 0;
}
