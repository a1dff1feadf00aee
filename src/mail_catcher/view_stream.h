// A read-only GMime stream over bytes the caller keeps: GMime's own memory
// stream copies its buffer, which for a 25 MiB message is one more copy of
// the whole message. The parser's substreams (part contents) are views of
// the same bytes, so the bytes must outlive every object the parse made.
// Reads never leave the bytes, whatever bounds a substream was given.
#pragma once

#include <gmime/gmime.h>

#include <string_view>

namespace zolvet::mail_catcher {

// A new stream (one reference, the caller's) reading `bytes` from the start.
GMimeStream* new_view_stream(std::string_view bytes);

}  // namespace zolvet::mail_catcher
