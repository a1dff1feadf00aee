// A read-only GMime stream over bytes the caller keeps: GMime's own memory
// stream copies its buffer, which for a 25 MiB message is one more copy of
// the whole message. The parser's substreams (part contents) are views of
// the same bytes, so the bytes must outlive every object the parse made.
// Reads never leave the bytes, whatever bounds a substream was given.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>

namespace zolvet::mail_catcher {

// A new stream (one reference, the caller's) reading `bytes` from the start.
GMimeStream* new_view_stream(std::string_view bytes);

// The bytes a view stream (or a substream of one) reads from its start to
// its end, without reading them; nullopt for any other kind of stream.
std::optional<std::string_view> view_stream_bytes(GMimeStream* stream);

// A new write-only stream (one reference, the caller's) that appends what
// is written to `out`, so a decoder's output lands in the string that keeps
// it instead of in a buffer copied out afterwards. `out` must outlive it.
GMimeStream* new_string_sink(std::string& out);

}  // namespace zolvet::mail_catcher
