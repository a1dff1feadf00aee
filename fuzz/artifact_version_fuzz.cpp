// The embedded version of a downloaded installer: the first byte picks the
// reader (a Windows executable's headers and resources, or a Debian
// package's control member), the rest is the file. Any input gives a version
// or none; a version read always parses as one, and the decision on it is a
// refusal text or an acceptance, never a fault.
#include <span>

#include "fuzz/fuzz.h"
#include "updates/artifact_version/artifact_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zolvet::updates;
    if (size == 0) return 0;
    const bool package = data[0] & 1;
    std::span<const unsigned char> file(data + 1, size - 1);
    std::optional<std::string> version;
    if (package) {
        version = deb_package_version(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    } else {
        version = pe_file_version(file);
        // Three numbers below 65536: always a version.
        if (version) FUZZ_CHECK(parse_version(*version) && parse_version(*version)->size() == 3);
    }
    ArtifactVersion artifact = version ? ArtifactVersion(VersionFound{*version}) : VersionUnreadable{"none"};
    std::optional<std::string> refusal = check_artifact_version(artifact, "1.1.3", version);
    if (!version) FUZZ_CHECK(refusal.has_value());
    (void)compare_versions(version.value_or(""), "1.1.3");
    return 0;
}
