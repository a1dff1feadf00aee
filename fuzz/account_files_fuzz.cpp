// The account files read from disk: device.json and the .keyparams sidecar.
// Any bytes give a value or one of our errors, never another failure.
#include <filesystem>
#include <fstream>

#include "core/error.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "sync/db/crypto_key.h"
#include "sync/db/paths.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    try {
        (void)zolvet::sync::parse_sidecar(text);
    } catch (const zolvet::Error&) {
    } catch (const zolvet::JsonParseError&) {
    }
    static const fs::path dir = [] {
        fs::path p = fs::temp_directory_path() / "zolvet-fuzz-device";
        fs::create_directories(p);
        return p;
    }();
    {
        std::ofstream out(dir / "device.json", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    // The reader answers the text as stored; the boot open checks it as an account id.
    (void)zolvet::sync::read_device_last_user(dir);
    return 0;
}
