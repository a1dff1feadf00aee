// Decoding of a chunked upload's Base64 piece on several workers at once:
// at 4 MiB a piece, decoding is most of the host's part of a chunk call
// that the interface waits for. Called by the chunk command.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zolvet {
class Runtime;
}

namespace zolvet::ftp {

// The same answer as decode_base64_into(text, out) (strict standard Base64
// with padding; `out` holds base64_decoded_capacity of the text): the
// number of bytes written, or nullopt for a text that is not valid. A long
// text is cut into segments of whole quanta decoded side by side on the
// runtime's blocking pool, the calling thread taking its share; the quantum at
// each cut is decoded after them, so no two threads write the same bytes.
std::optional<std::size_t> decode_piece_in_lanes(Runtime& runtime, std::string_view text, std::span<std::byte> out);

}  // namespace zolvet::ftp
