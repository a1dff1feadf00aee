// The UTC time text with milliseconds that the MCP server writes wherever it
// reports an instant (resource annotations, token and bridge install times):
// "1970-01-01T00:00:00.000Z". Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zolvet {

// Milliseconds since the Unix epoch, also before 1970, in the proleptic
// Gregorian calendar: year of at least four digits (a "-" before years
// below zero), every other field zero-padded.
std::string format_iso8601_ms(std::int64_t ms);

}  // namespace zolvet
