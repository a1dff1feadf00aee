// Calls as they arrive from the interface page or the host's input: never a
// crash, and any text the strict reader accepts as an object reads as the
// same call (same id, same arguments, no fault unless "cmd" is no string).
// The strict reader skips a byte order mark the call reader refuses: such a
// line is answered "invalid request line". The other way round, a call that
// would run (no fault) is a text the request reader reads whole as an
// object: no member the split passed over may hold text that is not JSON.
#include "core/call_request.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    std::optional<zolvet::CallRequest> call = zolvet::read_call_request(text);
    if (call && !call->fault) {
        try {
            zolvet::RequestJson whole = zolvet::parse_request_json(text);
            FUZZ_CHECK(whole.value.is_object());
            auto id = whole.value.find("id");
            FUZZ_CHECK(zolvet::json_equal(call->id, id == whole.value.end() ? zolvet::Json() : *id));
        } catch (const zolvet::JsonParseError&) {
            FUZZ_CHECK(false);
        }
    }
    std::optional<zolvet::Json> strict = zolvet::try_parse_strict(text);
    if (!strict || !strict->is_object()) return 0;
    if (text.starts_with("\xEF\xBB\xBF")) {
        FUZZ_CHECK(!call.has_value());
        return 0;
    }
    FUZZ_CHECK(call.has_value());
    auto id = strict->find("id");
    FUZZ_CHECK(zolvet::json_equal(call->id, id == strict->end() ? zolvet::Json() : *id));
    auto cmd = strict->find("cmd");
    if (cmd != strict->end() && !cmd->is_string()) return 0;
    FUZZ_CHECK(!call->fault.has_value());
    auto args = strict->find("args");
    FUZZ_CHECK(zolvet::json_equal(call->args, args == strict->end() ? zolvet::Json::object() : *args));
    return 0;
}
