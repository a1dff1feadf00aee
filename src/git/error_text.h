// Texts of libgit2 failures and the check of file paths that the interface
// gives relative to a repository folder.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::git {

// Any text handed to libgit2 that holds a NUL would be cut short there.
inline constexpr std::string_view kNulByteText = "data contained a nul byte that could not be represented as a string";

// The message, then "; class=<Name> (<n>)" and "; code=<Name> (<n>)" where
// libgit2 names them.
std::string git_error_text(std::string_view message, int klass, int code);
// The last libgit2 error of this thread with the failing call's code.
std::string git_error_text(int code);
// The message alone of the last libgit2 error of this thread.
std::string git_error_message();

// Throws the libgit2 error text when `code` is a failure.
void check_git(int code);

// The text as a C string for libgit2; throws kNulByteText when it holds a NUL.
const char* git_c_str(const std::string& text);

// Sets libgit2's error for a callback's failure. A NUL byte (a peer's text
// may hold one) is shown as U+FFFD, so the message is not cut short there.
// Never throws: callbacks run inside libgit2.
void set_git_error_text(int error_class, std::string_view text) noexcept;

// The path trimmed; "Not a file inside the repository: <path>" for an empty
// or absolute path, a colon or a ".." component.
std::string check_repo_relative_path(std::string_view path);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zolvet::git
