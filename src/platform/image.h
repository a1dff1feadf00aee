// Decoding of PNG and ICO pictures into RGBA pixels.
#pragma once

#include <string_view>

#include "platform/shell.h"

namespace zolvet::platform {

// Throws zolvet::Error with the decoder's own description when the bytes are
// no picture it can read.
RgbaImage decode_image(std::string_view bytes);

}  // namespace zolvet::platform
