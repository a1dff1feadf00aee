// Resource URIs and paging cursors from an agent: a URI that parses formats
// back to a URI that parses to the same record, and a cursor that decodes
// encodes back to a cursor of the same position.
#include "fuzz/fuzz.h"
#include "mcp/resources/resources.h"
#include "mcp/scope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet::mcp;
    std::string_view text = zolvet::fuzz::as_text(data, size);
    if (auto ref = parse_resource_uri(text)) {
        FUZZ_CHECK(is_valid_scope(ref->scope));
        FUZZ_CHECK(!ref->id.empty() && ref->id.size() <= kMaxResourceIdBytes);
        FUZZ_CHECK(parse_resource_uri(format_resource_uri(ref->kind, ref->scope, ref->id)) == ref);
    }
    if (auto decoded = percent_decode(text)) FUZZ_CHECK(percent_decode(percent_encode(*decoded)) == decoded);
    if (auto position = base64url_decode(text)) FUZZ_CHECK(base64url_decode(base64url_encode(*position)) == position);
    return 0;
}
