// What the project runner reads from a project folder: a launch file (every
// accepted configuration passes the checks again and saves; nothing throws),
// package.json's scripts (suggestions always pass the checks) and a script
// text classified for a port (the result passes the checks or the override
// is refused with a code).
#include <string>

#include "core/error.h"
#include "fuzz/fuzz.h"
#include "runner/config.h"
#include "runner/ports.h"

namespace runner = zolvet::runner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(zolvet::fuzz::as_text(data, size));
    const zolvet::Json loaded = runner::evaluate_launch_file("zolvet", ".zolvet/launch.json", text);
    std::vector<runner::RunConfiguration> accepted;
    for (const auto& entry : loaded.at("configurations")) {
        auto config = zolvet::lib::ArgDecoder<runner::RunConfiguration>::decode(entry);
        FUZZ_CHECK(!runner::validate_run_configuration(config));
        FUZZ_CHECK(runner::to_json(config) == entry);
        accepted.push_back(std::move(config));
    }
    FUZZ_CHECK(accepted.size() <= runner::kMaxConfigurations);
    try {
        runner::encode_launch_file(accepted);
    } catch (const zolvet::Error& e) {
        FUZZ_CHECK(e.text() == "file_too_large");
    }

    const zolvet::Json suggested = runner::suggest_from_package("npm", text);
    for (const auto& entry : suggested.at("configurations")) {
        auto config = zolvet::lib::ArgDecoder<runner::RunConfiguration>::decode(entry);
        FUZZ_CHECK(!runner::validate_run_configuration(config));
    }

    runner::RunConfiguration base{"dev", "npm", {"run", "dev"}, std::nullopt, std::nullopt, {}};
    try {
        auto result = runner::apply_port_override(base, text, 5173);
        FUZZ_CHECK(result.configuration.port == 5173);
        FUZZ_CHECK(!runner::validate_run_configuration(result.configuration));
    } catch (const zolvet::Error&) {
        FUZZ_CHECK(false);  // two appended arguments never break the limits here
    }
    (void)runner::port_from_flags(text);
    return 0;
}
