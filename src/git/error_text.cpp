/*
 * Turns libgit2 failures into text for the command's answer, and checks and trims text that comes
 * from outside. After a libgit2 call, its return code goes to check_git, which on failure throws
 * an Error built from the code and the error libgit2 keeps for the thread. That error lasts only
 * until libgit2 sets another, so it must be read on the same thread right after the failing call.
 * In the other direction, set_git_error_text puts a callback's own words in that slot. The path
 * check builds on the trimming, which decodes UTF-8 forwards one code point at a time.
 */
#include "git/error_text.h"

#include <git2.h>
#include <git2/sys/errors.h>

#include <array>
#include <cstdint>

#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"

namespace zolvet::git {

namespace {

// Indexed by libgit2's error class number, so the order is fixed. Slot 0 stands for no class and
// is never printed.
constexpr std::array<std::string_view, 35> kClassNames = {
    "",           "NoMemory", "Os",         "Invalid",  "Reference", "Zlib",      "Repository", "Config",
    "Regex",      "Odb",      "Index",      "Object",   "Net",       "Tag",       "Tree",       "Indexer",
    "Ssl",        "Submodule", "Thread",    "Stash",    "Checkout",  "FetchHead", "Merge",      "Ssh",
    "Filter",     "Revert",   "Callback",   "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",
    "Worktree",   "Sha1",     "Http"};

// Codes without a name here, the general failure -1 among them, give an empty view, and
// git_error_text then leaves out the code part.
std::string_view code_name(int code) {
    switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    case -37: return "Timeout";
    default: return {};
    }
}

// Decodes one UTF-8 code point at `i` (advancing it); a bad byte counts as
// itself so that it is never taken for white space.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text falls back to one byte, which keeps the reads
    // below inside the view.
    if (i + len > s.size()) len = 1;
    for (int k = 1; k < len; ++k) {
        // Setting len to 1 also ends this loop, and the caller then moves on by a single byte.
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds six bits: C2 A0 starts as 0x02, then (0x02 << 6) | 0x20 gives
    // 0xA0, the no-break space.
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// libgit2's message often quotes a remote (an "ERR" line, an HTTP body, an
// SSH banner) in whatever encoding it speaks: the text becomes valid UTF-8
// here, before anything answers it.
std::string git_error_text(std::string_view message, int klass, int code) {
    std::string out = utf8_lossy(message);
    // The bounds match the table's 35 slots, so an unknown class adds nothing instead of reading
    // past the end. Class 23 with code -16 appends "; class=Ssh (23); code=Auth (-16)".
    if (klass >= 1 && klass <= 34) {
        out += "; class=";
        out += kClassNames[static_cast<std::size_t>(klass)];
        out += " (" + std::to_string(klass) + ")";
    }
    if (std::string_view name = code_name(code); !name.empty()) {
        out += "; code=";
        out += name;
        out += " (" + std::to_string(code) + ")";
    }
    return out;
}

std::string git_error_text(int code) {
    const git_error* e = git_error_last();
    std::string_view message = e && e->message ? e->message : "";
    return git_error_text(message, e ? e->klass : 0, code);
}

std::string git_error_message() {
    const git_error* e = git_error_last();
    return utf8_lossy(e && e->message ? e->message : "");
}

// Zero and positive results pass. GIT_ITEROVER is negative too, so a walk must test for it before
// calling this, as history_body does.
void check_git(int code) {
    if (code < 0) throw Error(git_error_text(code));
}

const char* git_c_str(const std::string& text) {
    // libgit2's own words for the refusal, which callers have always answered.
    if (holds_nul(text)) throw Error(std::string(kNulByteText));
    return c_text(text, "text");
}

void set_git_error_text(int error_class, std::string_view text) noexcept {
    try {
        std::string shown;
        shown.reserve(text.size());
        for (char c : text) {
            if (c == '\0') {
                shown += "\xEF\xBF\xBD";
            } else {
                shown.push_back(c);
            }
        }
        git_error_set_str(error_class, c_text(shown, "git error text"));
    } catch (...) {
        // Out of memory: libgit2 keeps the error it has; the callback still fails.
    }
}

// Returns a view into the caller's text, which must outlive it; text of white space alone gives an
// empty view.
std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_unicode_space(next_code_point(text, next))) break;
        start = next;
    }
    std::size_t end = start;
    // The end is found going forwards, by remembering where the last non-space ended: for " a b "
    // start is 1 and this ends at 4, giving "a b".
    std::size_t last_non_space_end = start;
    while (end < text.size()) {
        std::size_t next = end;
        bool space = is_unicode_space(next_code_point(text, next));
        end = next;
        if (!space) last_non_space_end = end;
    }
    return text.substr(start, last_non_space_end - start);
}

std::string check_repo_relative_path(std::string_view path) {
    std::string_view trimmed = trim_unicode_space(path);
    // The colon rule also refuses drive paths such as "C:x", which do not begin with a slash.
    bool refused = trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '\\' ||
                   trimmed.find(':') != std::string_view::npos;
    std::size_t start = 0;
    while (!refused && start <= trimmed.size()) {
        std::size_t end = trimmed.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = trimmed.size();
        // Only a whole component counts: "src/../x" is refused at its second piece, while "a..b"
        // passes.
        if (trimmed.substr(start, end - start) == "..") refused = true;
        start = end + 1;
    }
    if (refused) throw Error("Not a file inside the repository: " + std::string(path));
    // Backslashes are kept as given; relative_path in the history code turns them into slashes
    // afterwards.
    return std::string(trimmed);
}

}  // namespace zolvet::git
