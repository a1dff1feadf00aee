// The one way a text of ours becomes a C library's `const char*`. The C
// libraries we call (libcurl, libpq, SQLite, libmariadb, libssh2, libgit2,
// OpenSSL, GLib, the system) read such a text up to its first NUL byte, so a
// text holding one would reach them as its prefix: "http://host:1\0 2/" would
// connect to port 1, "DELETE ... WHERE i > 0\0 AND i = 3" would delete every
// row, a password "pw\0secret" would be sent as "pw". Every such text goes
// through here and a NUL is refused before the library sees anything.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace zolvet {

// The refusal's text: `what` followed by " must not contain a NUL character".
std::string nul_refusal(std::string_view what);

bool holds_nul(std::string_view text) noexcept;

// Throws zolvet::Error(nul_refusal(what)) when `text` holds a NUL byte. For a
// text checked ahead of the call that hands it on (a configuration read now
// and used later, a text a peer reads to a NUL although our call passes its
// length).
void refuse_nul(std::string_view text, std::string_view what);

// `text.c_str()`, or throws zolvet::Error(nul_refusal(what)) when the text
// holds a NUL byte. The pointer lives as long as `text` is unchanged: a
// temporary would be gone before the library reads it, hence no overload.
// Any allocator: secrets live in strings that wipe themselves.
template <class Alloc>
const char* c_text(const std::basic_string<char, std::char_traits<char>, Alloc>& text, std::string_view what) {
    refuse_nul(text, what);
    return text.c_str();
}
template <class Alloc>
const char* c_text(std::basic_string<char, std::char_traits<char>, Alloc>&& text, std::string_view what) = delete;

// `text.c_str()`, or nullptr when the text holds a NUL byte: for a caller to
// whom such a text simply names nothing (no URL, no such reference).
template <class Alloc>
const char* c_text_or_null(const std::basic_string<char, std::char_traits<char>, Alloc>& text) noexcept {
    return holds_nul(text) ? nullptr : text.c_str();
}
template <class Alloc>
const char* c_text_or_null(std::basic_string<char, std::char_traits<char>, Alloc>&& text) noexcept = delete;

}  // namespace zolvet
