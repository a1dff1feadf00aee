// The files the user picked with the file picker in this run of the program.
// A multipart part is read from disk only when its path is on this list, so
// a path that arrives inside an imported or shared collection is never read.
// Process-wide, created empty on first use; registration comes from the main
// thread, checks from the sender's tasks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zolvet::http {

// The canonical path; throws "Invalid upload path <path>: <error>".
std::filesystem::path normalize_upload_path(std::string_view path);

// Adds a picked file and answers its canonical path as text. Throws "Upload
// allowlist unavailable", "Invalid upload path ..." or "Not a file: <path>".
std::string register_upload_path(std::string_view path);

// The canonical path under which a registered file is read. Throws "Upload
// allowlist unavailable", or the refusal that quotes `path` as given.
std::filesystem::path checked_upload_path(std::string_view path);

}  // namespace zolvet::http
