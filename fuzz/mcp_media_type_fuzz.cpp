// A file an agent asks to attach: its type is told from its first bytes,
// and its name (the same input read as a file name) becomes the name the
// attachment is stored under.
#include "core/utf8_check.h"
#include "fuzz/fuzz.h"
#include "mcp/tools/media_type.h"
#include "mcp/tools/media_upload.h"

#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = zolvet::fuzz::as_text(data, size);
    auto type = zolvet::mcp::detect_media_type(bytes);
    if (type) {
        // Nothing shorter than the shortest signature is ever accepted.
        FUZZ_CHECK(bytes.size() >= 3);
        FUZZ_CHECK(type->mime.starts_with("image/") || type->mime.starts_with("video/"));
    }
    const zolvet::mcp::MediaType detected = type.value_or(zolvet::mcp::MediaType{"image/png", "png"});
    std::string name_part(bytes);
    for (char& c : name_part) {
        if (c == '/' || c == '\0') c = '_';
    }
    const std::string name = zolvet::mcp::attachment_file_name(std::filesystem::path("/shots") / name_part, detected);
    FUZZ_CHECK(zolvet::is_valid_utf8(name));
    FUZZ_CHECK(name.size() <= 120 * 4 + 1 + 5);
    for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    const std::size_t dot = name.rfind('.');
    FUZZ_CHECK(dot != std::string::npos && dot > 0);
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    FUZZ_CHECK(extension == detected.extension || (extension == "jpeg" && detected.extension == "jpg"));
    return 0;
}
