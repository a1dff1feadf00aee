// Reading one call as it arrives from the interface page or the headless
// host's input: {"id": ..., "cmd": "<name>", "args": {...}, ...}.
//
// The object is split into its members before any value is read, so a call
// whose arguments cannot be read is still answered under its own id. Values
// are read as the sender's JavaScript wrote them (core/json.h,
// parse_request_json); stored data keeps the strict reader.
//
// Arguments that are JSON strings at the top of `args` (passphrases,
// recovery phrases, keys) are decoded straight into a string sized once up
// front (a long one's room ends at the text's last quote), never through a
// growing buffer, so the only copy is the one in `args`, which the argument
// decoding wipes (lib/args.h, SecretText). The call and its arguments are
// split in one pass over the text, and a long string argument is decoded in
// the same pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet {

// One member of the call's object: its key and its value's raw JSON text.
struct RawMember {
    std::string key;
    std::string_view value;  // into the text handed to read_call_request
};

struct CallRequest {
    Json id;                       // null when absent or unreadable
    std::string name;              // "cmd"; empty when absent
    Json args = Json::object();    // "args"; an empty object when absent
    std::optional<std::string> fault;  // when set, the call is answered with this text and not run
    std::vector<RawMember> members;    // every member, in the order given

    // The member named `key`, or nullptr.
    const RawMember* member(std::string_view key) const;
};

// Nullopt when `text` is not one JSON object (no member can be trusted, not
// even the id). Otherwise the call, with `fault` set when a member given
// twice, a "cmd" that is not a string, or arguments that cannot be read
// must fail it. Reads no more than it is given: `text` stays owned by the
// caller, and `members` views into it.
std::optional<CallRequest> read_call_request(std::string_view text);

}  // namespace zolvet
