// The command surface: every name the interface may call, with its mode and
// owning subsystem. Fixed at build time; subsystems bind handlers to these
// names from their own commands.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zolvet::lib {

enum class Mode : std::uint8_t { Sync, Async };

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::uint8_t subsystem;
};

inline constexpr std::size_t kCommandCount = 297;

// Sorted by (length, name).
std::span<const CommandSpec> command_table();

// Exact byte match: selects by length, then compares only names of that
// length. Allocates nothing.
std::optional<std::size_t> find_command(std::string_view name) noexcept;

}  // namespace zolvet::lib
