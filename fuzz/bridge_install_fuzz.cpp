// The bridge installer's two readers of outside bytes: the download, which
// becomes the program only when its SHA-256 is the expected one, and the
// install record installed.json read back for the status. Input: a first
// byte, then the bytes. Bit 0 set: the bytes are an installed.json found on
// disk. Otherwise they are the download, checked against their own digest
// (bit 1 set, in upper case with bit 2) or another one. An install that
// succeeds leaves exactly the bytes, executable, and a record naming this
// version and their digest; one that fails leaves no program and answers an
// install code; the status never fails whatever the record holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/error.h"
#include "core/hex.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "mcp/bridge_install/bridge_install.h"

using namespace zolvet;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion = "1.4.2";
fs::path scratch;  // removed when the run ends

const fs::path& work_dir() {
    static const fs::path dir = [] {
        char pattern[] = "/dev/shm/zolvet-bridge-fuzz-XXXXXX";
        char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        scratch = made;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
        });
        return scratch / "mcp-bridge";
    }();
    return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_record(const fs::path& dir, std::string_view bytes) {
    write_file(dir / mcp::kInstalledRecordName, bytes);
    std::optional<mcp::InstalledJson> record = mcp::read_installed_json(dir);
    std::optional<Json> parsed = try_parse_strict(bytes);
    if (record) {
        FUZZ_CHECK(parsed && parsed->is_object());
        FUZZ_CHECK((*parsed)["version"] == record->version && (*parsed)["sha256"] == record->sha256 &&
                   (*parsed)["installedAt"] == record->installed_at);
    }
    mcp::BridgeStatus status = mcp::bridge_status(dir, kVersion);
    FUZZ_CHECK(status.state == "not_installed" || status.state == "installed" || status.state == "update_available");
    FUZZ_CHECK(status.installed_version.has_value() == record.has_value());
    Json answer = mcp::bridge_status_json(status);
    (void)answer.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void check_download(const fs::path& dir, std::uint8_t mode, const std::string& bytes) {
    std::string expected = sha256_hex(bytes);
    if (mode & 4) {
        for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!(mode & 2)) expected = sha256_hex(bytes + "!");
    const bool matches = (mode & 2) != 0;
    auto fetch = [&](const std::string&) -> mcp::FetchOutcome { return bytes; };
    const fs::path program = dir / mcp::kBridgeProgramName;
    try {
        fs::path installed = mcp::bridge_install(fetch, dir, "http://127.0.0.1:9/releases/", kVersion, expected);
        FUZZ_CHECK(matches);
        FUZZ_CHECK(installed == program);
        FUZZ_CHECK(read_file(program) == bytes);
        struct stat st {};
        FUZZ_CHECK(::stat(program.c_str(), &st) == 0 && (st.st_mode & 0777) == 0755);
        std::optional<mcp::InstalledJson> record = mcp::read_installed_json(dir);
        FUZZ_CHECK(record && record->version == kVersion && record->sha256 == sha256_hex(bytes));
        FUZZ_CHECK(mcp::bridge_status(dir, kVersion).state == "installed");
    } catch (const Error& e) {
        FUZZ_CHECK(!matches);
        FUZZ_CHECK(e.text() == "bridge_checksum_mismatch");
        FUZZ_CHECK(!fs::exists(program));
    }
    FUZZ_CHECK(!fs::exists(dir / ".staging"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const fs::path& dir = work_dir();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    const std::string bytes(fuzz::as_text(data + 1, size - 1));
    if (data[0] & 1) check_record(dir, bytes);
    else check_download(dir, data[0], bytes);
    return 0;
}
