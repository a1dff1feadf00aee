// The command sync_apply_broadcast: changes of one scope that the service
// broadcast to the interface, applied without asking the service, but only
// where they continue the scope's stored cursor; otherwise the scope's task
// is woken to pull them itself.
#pragma once

#include "core/json.h"

namespace zolvet::lib {
class Invocation;
}

namespace zolvet::sync {

// Answers true when the list continued the cursor and nothing was held back.
Json sync_apply_broadcast(lib::Invocation& in);

}  // namespace zolvet::sync
