// Fixed constants of the database encryption. Stored sidecars depend on the
// key-check label: it never changes.
#pragma once

#include <string_view>

namespace zolvet::sync {

// Separates the database key check from every other SHA-256 use (21 bytes).
inline constexpr std::string_view kDbKeyCheckLabel = "zolvet-dbkey-check-v1";
// Calibration input: only the timing of the derivation matters (22 + 16 bytes).
inline constexpr std::string_view kCalibrationPassword = "zolvet-argon2-probe-v1";
inline constexpr std::string_view kCalibrationSalt = "zolvet-kdfsalt01";

static_assert(kDbKeyCheckLabel.size() == 21);
static_assert(kCalibrationPassword.size() == 22);
static_assert(kCalibrationSalt.size() == 16);

}  // namespace zolvet::sync
