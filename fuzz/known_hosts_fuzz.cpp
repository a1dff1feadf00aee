// The known-hosts store file as bytes on disk: any bytes read to a state;
// a readable list written back reads as the same list.
#include "fuzz/fuzz.h"
#include "ssh/known_hosts/store.h"

using namespace zolvet::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StoreState state = parse_store_bytes(zolvet::fuzz::as_text(data, size));
    FUZZ_CHECK(!std::holds_alternative<StoreMissing>(state) && !std::holds_alternative<StoreIo>(state));
    if (const auto* newer = std::get_if<StoreNewer>(&state)) FUZZ_CHECK(newer->version >= 2);
    if (const auto* hosts = std::get_if<StoreHosts>(&state)) {
        StoreState again = parse_store_bytes(encode_store(hosts->hosts));
        const auto* reread = std::get_if<StoreHosts>(&again);
        FUZZ_CHECK(reread && reread->hosts == hosts->hosts);
    }
    return 0;
}
