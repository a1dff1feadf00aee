// What the terminal reads from outside: its settings file (any bytes give
// null or a {"v": 1} object that stores again unchanged) and a shell's output
// arriving in chunks of any size (the text equals the whole output read at
// once, and the carry never holds more than one incomplete character).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.h"
#include "core/utf8.h"
#include "fuzz/fuzz.h"
#include "terminal/config.h"
#include "terminal/utf8_carry.h"

namespace terminal = zolvet::terminal;

namespace {

const std::filesystem::path& config_file() {
    static const std::filesystem::path path = [] {
        auto dir = std::filesystem::temp_directory_path() / ("zolvet-terminal-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "config.json";
    }();
    return path;
}

void check_config(std::string_view text) {
    {
        std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const zolvet::Json config = terminal::read_terminal_config(config_file());
    if (config.is_null()) return;
    FUZZ_CHECK(config.is_object() && config.at("v") == 1);
    try {
        const std::string stored = terminal::encode_terminal_config(config);
        FUZZ_CHECK(zolvet::Json::parse(stored) == config);
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(e.text() == "config_too_large");
    }
}

// Chunk sizes cycle through 1..n, n taken from the first byte.
void check_carry(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t cycle = static_cast<unsigned char>(bytes.front()) % 16 + 1;
    bytes.remove_prefix(1);
    std::string carry;
    std::string text;
    for (std::size_t at = 0, n = 0; at < bytes.size(); ++n) {
        const std::size_t length = n % cycle + 1;
        text += terminal::utf8_carry_split(carry, bytes.substr(at, length));
        FUZZ_CHECK(carry.size() <= 3);
        at += length;
    }
    text += terminal::utf8_carry_flush(carry);
    FUZZ_CHECK(carry.empty());
    FUZZ_CHECK(text == zolvet::utf8_lossy(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    check_config(text);
    check_carry(text);
    return 0;
}
