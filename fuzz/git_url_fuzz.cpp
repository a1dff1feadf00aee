// A remote URL's SSH host and port: any text gives a host that came from the
// URL (never empty for the scp form) and a port; https and the like give none.
#include "fuzz/fuzz.h"
#include "git/credentials.h"

using namespace zolvet::git;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url = zolvet::fuzz::as_text(data, size);
    auto endpoint = ssh_endpoint_of_url(url);
    if (endpoint) {
        FUZZ_CHECK(endpoint->host.size() <= url.size());
        FUZZ_CHECK(url.find(endpoint->host) != std::string_view::npos);
    }
    return 0;
}
