// The version an installer file carries inside itself, and the decision
// whether that version may replace the running program: newer than it and,
// when the release manifest declared one, the declared version.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zolvet::updates {

struct VersionFound {
    std::string version;
};
// A kind of file whose version this build cannot read.
struct VersionUnsupported {
    std::string reason;
};
// A kind of file that should carry a readable version, but does not.
struct VersionUnreadable {
    std::string reason;
};
using ArtifactVersion = std::variant<VersionFound, VersionUnsupported, VersionUnreadable>;

// By the file's extension: ".exe" (the fixed file information of its
// version resource), ".deb" (the Version field of its control file, the
// epoch dropped), ".app" (the bundle's Info.plist); ".msi" and ".dmg" are
// known but not readable here. Never throws.
ArtifactVersion read_artifact_version(const std::filesystem::path& path);
// The same for `file` read as the kind of file `named_as` names: a download
// is checked under its temporary name, before it takes the final one.
ArtifactVersion read_artifact_version(const std::filesystem::path& file, const std::filesystem::path& named_as);

// The file version of a Windows executable's first version resource as
// "major.minor.build", walking the PE headers with every read checked
// against the size; nullopt when any check fails.
std::optional<std::string> pe_file_version(std::span<const unsigned char> bytes);

// The Version field of a Debian package held in memory, epoch dropped;
// nullopt when the package or its control file cannot be read or has none.
std::optional<std::string> deb_package_version(std::string_view package);

// "v1.2.3-beta" -> {1, 2, 3}; nullopt for anything that is not dot-separated
// 64-bit decimal numbers after the trimming and the suffix cut.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

// a against b, missing trailing components counting as 0; nullopt when
// either does not parse.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// nullopt when the artifact may be installed over `running`; else the refusal.
std::optional<std::string> check_artifact_version(const ArtifactVersion& artifact, std::string_view running,
                                                  std::optional<std::string_view> expected);

}  // namespace zolvet::updates
