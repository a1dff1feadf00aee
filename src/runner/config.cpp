/*
 * Loads, checks, suggests and saves the run configurations of a project folder. Loading settles
 * the root with check_repo_root, tries two launch files in order and falls back to guesses from
 * package.json scripts. Loaded entries, guesses and configurations about to be saved all pass
 * validate_run_configuration. Saving encodes the whole list to bytes first, then checks the folder
 * and replaces the file. Paths are tested against the root in canonical form, so the root passed
 * around should be the one check_repo_root returned. Loading reports bad entries as data, while
 * saving throws Error.
 */
#include "runner/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/bounded_read.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "fs_guard/fs_guard.h"
#include "fs_guard/path_compare.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "terminal/launch.h"
#include "lib/path_arg.h"

namespace zolvet::lib {

// Accepts an array read by position or an object read by key. An array may stop after two
// elements, and the fields it leaves out keep their defaults; a new field has to go at the end,
// with the upper bound raised. Unknown object keys are ignored. Limits on the values are left to
// validate_run_configuration.
runner::RunConfiguration ArgDecoder<runner::RunConfiguration>::decode(const Json& v) {
    runner::RunConfiguration c;
    if (v.is_array()) {
        if (v.size() < 2 || v.size() > 6) {
            throw DecodeFailure(
                fmt::format("invalid length {}, expected struct RunConfiguration with 6 elements", v.size()));
        }
        c.name = ArgDecoder<std::string>::decode(v[0]);
        c.runtimeExecutable = ArgDecoder<std::string>::decode(v[1]);
        if (v.size() > 2) c.runtimeArgs = ArgDecoder<std::vector<std::string>>::decode(v[2]);
        if (v.size() > 3) c.port = ArgDecoder<std::optional<std::uint16_t>>::decode(v[3]);
        if (v.size() > 4) c.cwd = ArgDecoder<std::optional<std::string>>::decode(v[4]);
        if (v.size() > 5) c.env = ArgDecoder<std::map<std::string, std::string>>::decode(v[5]);
        return c;
    }
    if (!v.is_object()) invalid_type(v, "struct RunConfiguration");
    // Null stands for an absent key, which leaves an optional field at its default; a value that
    // is present has to decode. The pointer refers into v.
    auto member = [&](std::string_view key) -> const Json* {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    };
    auto required = [&](std::string_view key) -> const Json& {
        const Json* m = member(key);
        if (!m) throw DecodeFailure(fmt::format("missing field `{}`", key));
        return *m;
    };
    c.name = ArgDecoder<std::string>::decode(required("name"));
    c.runtimeExecutable = ArgDecoder<std::string>::decode(required("runtimeExecutable"));
    if (const Json* m = member("runtimeArgs")) c.runtimeArgs = ArgDecoder<std::vector<std::string>>::decode(*m);
    if (const Json* m = member("port")) c.port = ArgDecoder<std::optional<std::uint16_t>>::decode(*m);
    if (const Json* m = member("cwd")) c.cwd = ArgDecoder<std::optional<std::string>>::decode(*m);
    if (const Json* m = member("env")) c.env = ArgDecoder<std::map<std::string, std::string>>::decode(*m);
    return c;
}

}  // namespace zolvet::lib

namespace zolvet::runner {
namespace fs = std::filesystem;

namespace {

// Names are limited in code points, but kMaxText and kMaxCwd count UTF-8 bytes: 80 two-byte
// characters pass as a name, while a folder of 600 such characters is refused at 1,200 bytes.
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxText = 8'192;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxEnv = 64;
constexpr std::size_t kMaxCwd = 1'024;

// Works on decoded code points because the bytes 0x80 to 0x9F also occur inside ordinary UTF-8
// characters, such as À (C3 80), which a byte test would refuse.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view text) {
    bool found = false;
    for_each_code_point(text, [&](char32_t cp, std::string_view) { found = found || is_control(cp); });
    return found;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for_each_code_point(text, [&](char32_t, std::string_view) { ++n; });
    return n;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }
// Looks at the letter and colon alone, so the drive-relative "C:work" is caught as well as
// "C:\work".
bool is_drive_prefix(std::string_view t) {
    return t.size() >= 2 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':';
}
bool trimmed(std::string_view t) { return trim_white_space(t).size() == t.size(); }

// Folds A to Z only, so the result does not depend on the locale and other bytes have to match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

Json to_json(const RunConfiguration& c) {
    Json out = Json::object();
    out["name"] = c.name;
    out["runtimeExecutable"] = c.runtimeExecutable;
    out["runtimeArgs"] = c.runtimeArgs;
    if (c.port) out["port"] = *c.port;
    if (c.cwd) out["cwd"] = *c.cwd;
    if (!c.env.empty()) {
        Json env = Json::object();
        for (const auto& [k, v] : c.env) env[k] = v;
        out["env"] = std::move(env);
    }
    return out;
}

// Judges the text alone and touches no file, so a folder that does not exist yet can pass;
// resolve_cwd adds the checks on disk. Empty and "." both mean the root.
Check check_cwd(std::string_view cwd) {
    if (cwd.size() > kMaxCwd || has_control(cwd)) return "bad_cwd";
    if (cwd.empty() || cwd == ".") return std::nullopt;
    // Launch files travel between systems, so the other system's absolute
    // forms are refused here too.
    if (is_separator(cwd[0]) || is_drive_prefix(cwd)) return "absolute_cwd";
    // Refuses a segment that is exactly "..", even where the path would stay inside: in "a/../b"
    // the separator at i = 4 closes substr(2, 2). Running up to i == size tests the last segment
    // too, as in "a/..". A name such as "..cache" passes.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= cwd.size(); ++i) {
        if (i == cwd.size() || is_separator(cwd[i])) {
            if (cwd.substr(start, i - start) == "..") return "cwd_escapes";
            start = i + 1;
        }
    }
    return std::nullopt;
}

// Answers with the first failure in a fixed order. Discovery lists the code as the reason for a
// skipped entry and encode_launch_file throws it, so the strings reach callers of both.
Check validate_run_configuration(const RunConfiguration& c) {
    const auto& name = c.name;
    if (name.empty() || !trimmed(name) || count_chars(name) > kMaxNameChars || has_control(name)) return "bad_name";

    const auto& exe = c.runtimeExecutable;
    if (trim_white_space(exe).empty() || !trimmed(exe) || exe.size() > kMaxText || has_control(exe)) {
        return "bad_executable";
    }
    // Has to come before the next test, which would accept "//host/tool" as absolute.
    if (exe.size() >= 2 && is_separator(exe[0]) && is_separator(exe[1])) return "bad_executable";
    // A bare name such as "npm" passes, and so does "/usr/bin/node"; "./tool" and "bin\tool" do
    // not, since a separator anywhere demands a leading slash.
    if (exe.find_first_of("/\\") != std::string::npos && exe[0] != '/') return "relative_executable";

    if (c.runtimeArgs.size() > kMaxArgs) return "too_many_args";
    for (const auto& arg : c.runtimeArgs) {
        // The explicit length 3 is needed because the set starts with NUL: taken as a C string it
        // would be empty and refuse nothing. Tabs are allowed here, unlike in names.
        if (arg.size() > kMaxText || arg.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
            return "bad_arg";
        }
    }
    if (c.port && *c.port == 0) return "bad_port";
    if (c.cwd) {
        if (auto code = check_cwd(*c.cwd)) return code;
    }
    if (c.env.size() > kMaxEnv) return "too_many_env";
    for (const auto& [key, value] : c.env) {
        // The name is shortened because its length has not been limited at this point.
        if (!terminal::is_valid_env_name(key)) return "bad_env_name:" + std::string(first_code_points(key, 64));
        // Case is ignored, so "zolvet_mcp_token" is refused as well. The map iterates in name
        // order, so the same set of bad entries yields the same code.
        if (iequals_ascii(key, "ZOLVET_MCP_TOKEN")) return "reserved_env:" + key;
        if (value.size() > kMaxText || holds_nul(value)) return "bad_env_value:" + key;
    }
    return std::nullopt;
}

// More than a test of the text: the folder has to exist, and a link to a folder counts. The
// error_code overload turns a failed lookup into false instead of an exception.
bool is_absolute_path(std::string_view text) {
    if (trim_white_space(text).empty() || text.size() < 1 || text[0] != '/') return false;
    if (text.size() >= 2 && is_separator(text[1])) return false;
    if (holds_nul(text)) return false;
    std::error_code ec;
    return fs::is_directory(fs::path(std::string(text)), ec);
}

std::string strip_verbatim_prefix(std::string_view text) { return std::string(text); }

// The textual rules run first, then canonical follows symbolic links. A link inside the project
// that leads elsewhere is therefore caught as cwd_escapes, which check_cwd cannot see from the
// text.
Resolved resolve_cwd(const fs::path& root, std::string_view cwd) {
    if (auto code = check_cwd(cwd)) return {std::nullopt, *code};
    fs::path joined = (cwd.empty() || cwd == ".") ? root : root / std::string(cwd);
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) return {std::nullopt, "cwd_not_found"};
    if (!fs_guard::path_is_within(canonical, root)) return {std::nullopt, "cwd_escapes"};
    std::string text = strip_verbatim_prefix(utf8_lossy(canonical.native()));
    // Refuses a path that exists but is not a folder. It also tests the converted text, so a name
    // that utf8_lossy had to alter must still lead to a folder.
    if (!is_absolute_path(text)) return {std::nullopt, "cwd_not_found"};
    return {std::move(text), {}};
}

ProjectFile read_project_file(const fs::path& base, std::string_view relative) {
    using Kind = ProjectFile::Kind;
    auto error = [](std::string code) { return ProjectFile{Kind::error, std::move(code)}; };
    fs::path joined = base / std::string(relative);
    struct stat st {};
    // A failed lstat means absent, which lets discovery go on to its next source. Since lstat does
    // not follow links, a dangling link counts as present and then fails in canonical as
    // file_unreadable.
    if (::lstat(joined.c_str(), &st) != 0) return {};
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) return error("file_unreadable");
    if (!fs_guard::path_is_within(canonical, base)) return error("outside_repo");
    // Until here st describes the entry itself, perhaps a link; the type and size tests need the
    // resolved target.
    if (::lstat(canonical.c_str(), &st) != 0) return error("file_unreadable");
    // A pipe or device would block the read or never end: only regular
    // files are project files.
    if (!S_ISREG(st.st_mode)) return error("not_a_file");
    if (static_cast<std::uint64_t>(st.st_size) > kProjectFileLimit) return error("file_too_large");
    std::string text;
    try {
        // The file can grow or be replaced after the lstat, so the read applies the limit and the
        // file type test itself. The checks above merely answer sooner.
        text = read_bounded_file(canonical, kProjectFileLimit, FileLinks::Refuse);
    } catch (const std::system_error& e) {
        if (e.code() == FileReadRefusal::not_regular) return error("not_a_file");
        if (e.code() == FileReadRefusal::too_large) return error("file_too_large");
        return error("file_unreadable");
    }
    return {Kind::bytes, std::move(text)};
}

// ---- discovery ----

namespace {

// Both lists are present in every answer built from this, including errors, so a reader can walk
// them without testing for the keys.
Json load_result(std::string_view source, std::optional<std::string_view> file) {
    Json out = Json::object();
    out["source"] = source;
    if (file) out["file"] = *file;
    out["configurations"] = Json::array();
    out["skipped"] = Json::array();
    return out;
}

}  // namespace

// A file that does not parse, or has no configurations array, gives an error and empty lists. Past
// that point a bad entry costs only itself: it goes to skipped with a reason and the loop
// continues.
Json evaluate_launch_file(std::string_view source, std::string_view file, const std::string& bytes) {
    Json out = load_result(source, file);
    Json doc;
    try {
        doc = parse_strict(bytes);
    } catch (const JsonParseError& e) {
        out["error"] = std::string("invalid_json: ") + e.what();
        return out;
    }
    auto it = doc.is_object() ? doc.find("configurations") : doc.end();
    if (!doc.is_object() || it == doc.end() || !it->is_array()) {
        out["error"] = "no_configurations";
        return out;
    }
    std::vector<std::string> names;
    for (const Json& entry : *it) {
        // Taken from the raw entry before decoding, so that an entry that fails to decode can
        // still be identified. It stays empty when there is no string name.
        std::string report;
        if (entry.is_object()) {
            auto n = entry.find("name");
            if (n != entry.end() && n->is_string()) {
                report = std::string(first_code_points(n->get_ref<const std::string&>(), kMaxNameChars));
            }
        }
        auto skip = [&](std::string reason) {
            out["skipped"].push_back(Json{{"name", report}, {"reason", std::move(reason)}});
        };
        // names holds accepted entries only, so skipped ones do not use up the limit: ten bad
        // entries followed by 50 good ones still load all 50.
        if (names.size() >= kMaxConfigurations) {
            skip("too_many_configurations");
            continue;
        }
        RunConfiguration config;
        try {
            config = lib::ArgDecoder<RunConfiguration>::decode(entry);
        } catch (const lib::DecodeFailure&) {
            skip("unsupported_entry");
            continue;
        }
        if (auto code = validate_run_configuration(config)) {
            skip(*code);
            continue;
        }
        // The first accepted entry keeps the name. An earlier entry that was skipped does not
        // reserve it.
        if (std::find(names.begin(), names.end(), config.name) != names.end()) {
            skip("duplicate_name");
            continue;
        }
        names.push_back(config.name);
        out["configurations"].push_back(to_json(config));
    }
    return out;
}

namespace {

// The first match in table order wins, so a project with both pnpm-lock.yaml and yarn.lock gets
// pnpm. npm is the fallback and needs no lock file.
std::string detect_package_manager(const fs::path& root) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLocks{{
        {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}, {"bun.lock", "bun"}}};
    for (const auto& [file, manager] : kLocks) {
        struct stat st {};
        if (::lstat((root / std::string(file)).c_str(), &st) == 0) return std::string(manager);
    }
    return "npm";
}

// The views point into text, whose buffer has to outlive them. A byte that does not decode belongs
// to the current word and advances the scan by one, which keeps the loop moving.
std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::optional<std::size_t> start;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        bool blank = len != 0 && is_white_space(cp);
        if (len == 0) len = 1;
        if (blank) {
            if (start) out.push_back(text.substr(*start, i - *start));
            start.reset();
        } else if (!start) {
            start = i;
        }
        i += len;
    }
    if (start) out.push_back(text.substr(*start));
    return out;
}

// At most five characters remain after an optional plus, so value stays below 100,000 and cannot
// overflow before the range test. "+3000" gives 3000; "65536" and the six-digit "003000" give
// nothing.
std::optional<std::uint16_t> port_number(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Accepts "--port 3000" and "--port=3000", and the same two forms with -p. A flag with an unusable
// value does not end the search: "--port $PORT -p 4000" gives 4000.
std::optional<std::uint16_t> port_from_flags(std::string_view script) {
    auto tokens = split_white(script);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        for (std::string_view flag : {std::string_view("--port"), std::string_view("-p")}) {
            if (t.size() > flag.size() && t.substr(0, flag.size()) == flag && t[flag.size()] == '=') {
                if (auto p = port_number(t.substr(flag.size() + 1))) return p;
            } else if (t == flag && i + 1 < tokens.size()) {
                if (auto p = port_number(tokens[i + 1])) return p;
            }
        }
    }
    return std::nullopt;
}

// Words end at white space, '&' or ';', so "vite" is found in "tsc&&vite build" but not in
// "vitest".
bool contains_word(std::string_view text, std::string_view word) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size();) {
        char32_t cp = 0;
        std::size_t len = i < text.size() ? detail::decode_utf8_at(text, i, cp) : 0;
        bool cut = i == text.size() || (len != 0 && is_white_space(cp)) || text[i] == '&' || text[i] == ';';
        if (len == 0) len = 1;
        if (cut) {
            if (text.substr(start, i - start) == word) return true;
            start = i + len;
        }
        i += len;
    }
    return false;
}

std::optional<RunConfiguration> suggest_from_script(std::string_view manager, std::string_view script_name,
                                                    std::string_view script) {
    RunConfiguration c;
    c.name = std::string(script_name);
    c.runtimeExecutable = std::string(manager);
    c.runtimeArgs = {"run", std::string(script_name)};
    // A flag that names port 0 also takes this branch: the port stays unset and the guesses below
    // are not tried.
    if (auto flag = port_from_flags(script)) {
        if (*flag != 0) c.port = *flag;
    } else {
        std::string lower(script);
        for (char& ch : lower) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
        auto word = [&](std::string_view w) { return contains_word(lower, w); };
        // The first match decides, so a script that mentions both storybook and vite gets 6006.
        // Short names are matched as whole words, since "ng" would otherwise be found in
        // "running".
        if (has("storybook")) c.port = 6006;
        else if (word("vite")) c.port = (script_name == "preview" || has("vite preview")) ? 4173 : 5173;
        else if (word("astro")) c.port = 4321;
        else if (word("ng")) c.port = 4200;
        else if (word("gatsby")) c.port = 8000;
        else if (word("parcel")) c.port = 1234;
        else if (word("expo")) c.port = 8081;
        else if (has("webpack serve") || has("webpack-dev-server")) c.port = 8080;
        else if (word("next") || word("nuxt") || word("nuxi") || word("react-scripts") || word("craco") ||
                 word("remix")) {
            c.port = 3000;
        }
    }
    // A value here is an error code, so a suggestion that fails the common checks is dropped
    // without a report.
    if (validate_run_configuration(c)) return std::nullopt;
    return c;
}

// Only an absent launch file leads on to the next source. One that is unreadable or malformed is
// reported as it is, so a broken .zolvet/launch.json is not hidden by the second file. An
// unreadable package.json merely gives "none".
Json load_run_configurations(const fs::path& root) {
    for (auto [source, file] : {std::pair<std::string_view, std::string_view>{"zolvet", ".zolvet/launch.json"},
                                {"claude", ".claude/launch.json"}}) {
        ProjectFile read = read_project_file(root, file);
        if (read.kind == ProjectFile::Kind::error) {
            Json out = load_result(source, file);
            out["error"] = read.text;
            return out;
        }
        if (read.kind == ProjectFile::Kind::bytes) return evaluate_launch_file(source, file, read.text);
    }
    ProjectFile package = read_project_file(root, "package.json");
    if (package.kind != ProjectFile::Kind::bytes) return load_result("none", std::nullopt);
    return suggest_from_package(detect_package_manager(root), package.text);
}

Json suggest_from_package(std::string_view manager, std::string_view bytes) {
    auto doc = try_parse_strict(bytes);
    if (!doc || !doc->is_object()) return load_result("none", std::nullopt);
    auto scripts = doc->find("scripts");
    if (scripts == doc->end() || !scripts->is_object()) return load_result("none", std::nullopt);
    Json out = load_result("suggested", std::nullopt);
    // This list fixes the order of the suggestions, whatever order package.json uses.
    for (std::string_view name : {"dev", "start", "serve", "preview", "storybook"}) {
        auto it = scripts->find(name);
        if (it == scripts->end() || !it->is_string()) continue;
        if (auto c = suggest_from_script(manager, name, it->get_ref<const std::string&>())) {
            out["configurations"].push_back(to_json(*c));
        }
    }
    if (out["configurations"].empty()) out["source"] = "none";
    return out;
}

// ---- commands ----

std::string encode_launch_file(const std::vector<RunConfiguration>& configs) {
    // Checked first, which also bounds the pairwise name comparison below to 1,225 pairs for 50
    // entries.
    if (configs.size() > kMaxConfigurations) throw Error("too_many_configurations");
    Json list = Json::array();
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const auto& c = configs[i];
        // Saving is all or nothing: the first bad entry throws, where loading would skip it.
        if (auto code = validate_run_configuration(c)) {
            throw Error(fmt::format("{} ({})", *code, first_code_points(c.name, kMaxNameChars)));
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (configs[j].name == c.name) throw Error(fmt::format("duplicate_name ({})", c.name));
        }
        list.push_back(to_json(c));
    }
    Json file = Json::object();
    file["version"] = "0.0.1";
    file["configurations"] = std::move(list);
    std::string bytes;
    try {
        bytes = file.dump(2);
    } catch (const std::exception& e) {
        throw Error(std::string("encode: ") + e.what());
    }
    bytes.push_back('\n');
    // The same limit as in read_project_file, so a file written here is not too large for the next
    // load.
    if (bytes.size() > kProjectFileLimit) throw Error("file_too_large");
    return bytes;
}

fs::path check_repo_root(lib::App& app, std::string_view dir) {
    if (!is_absolute_path(dir)) throw Error("repo_not_found");
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(std::string(dir)), ec);
    if (ec) throw Error("repo_not_found");
    // Tested on the canonical path, so a link that leads into one of these folders is refused too.
    for (const auto& own : fs_guard::own_data_dirs(app)) {
        if (fs_guard::path_is_within(canonical, own)) throw Error("repo_not_allowed");
    }
    return canonical;
}

void save_run_configurations(const fs::path& root, std::string_view bytes) {
    fs::path folder = root / ".zolvet";
    struct stat st {};
    // An existing .zolvet may be a link, provided it ends at a folder within root. A dangling link
    // is seen by lstat and then refused, rather than taken for a missing folder.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (::mkdir(folder.c_str(), 0777) != 0) throw Error("mkdir: " + errno_text(errno));
    } else {
        std::error_code ec;
        fs::path canonical = fs::canonical(folder, ec);
        if (ec || !fs_guard::path_is_within(canonical, root) || !fs::is_directory(canonical, ec)) {
            throw Error("outside_repo");
        }
    }
    fs::path target = folder / "launch.json";
    // A missing target passes, as the first save creates it.
    if (::lstat(target.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
        throw Error("outside_repo");
    }
    // The user's file keeps its mode, group and other names; its temporary
    // has no name while it is filled, so a save cut off by a kill leaves
    // nothing behind. Flushed before the rename, so a crash never leaves an empty
    // file in the launch file's place.
    std::optional<UserFileReplacement> out;
    try {
        out.emplace(target);
        out->write(bytes);
    } catch (const std::system_error& e) {
        throw Error("write: " + errno_text(e.code().value()));
    }
    // Kept apart from the write above so that a failed rename gets its own prefix, while other
    // failures of commit still read as write errors.
    try {
        out->commit();
    } catch (const AtomicFileRenameError& e) {
        throw Error("rename: " + errno_text(e.code().value()));
    } catch (const std::system_error& e) {
        throw Error("write: " + errno_text(e.code().value()));
    }
}

namespace {

Json run_config_load(lib::Invocation& in) {
    std::string dir = in.arg<lib::LocalPath>("dir");
    fs::path root = check_repo_root(in.app(), dir);
    return load_run_configurations(root);
}

Json run_config_resolve_cwd(lib::Invocation& in) {
    std::string dir = in.arg<lib::LocalPath>("dir");
    auto cwd = in.opt<std::string>("cwd");
    fs::path root = check_repo_root(in.app(), dir);
    // A missing cwd becomes the empty text, which resolves to the root.
    Resolved r = resolve_cwd(root, cwd.value_or(""));
    if (!r.folder) throw Error(r.error);
    return *r.folder;
}

}  // namespace

void register_run_config_commands(lib::CommandRegistry& commands) {
    commands.bind("run_config_load", lib::on_blocking_pool(&run_config_load));
    commands.bind("run_config_resolve_cwd", lib::on_blocking_pool(&run_config_resolve_cwd));
    // Validation and encoding come before any file work, on the calling
    // strand; only the folder check and the write go to the blocking pool.
    commands.bind("run_config_save", [](lib::Invocation& in) -> boost::asio::awaitable<Json> {
        std::string dir = in.arg<lib::LocalPath>("dir");
        auto configs = in.arg<std::vector<RunConfiguration>>("configurations");
        // When both a configuration and the folder are bad, the configuration error is the one
        // reported.
        std::string bytes = encode_launch_file(configs);
        // Capturing by reference holds because dir and bytes live in the coroutine frame, which
        // stays suspended at the co_await until the work has answered.
        auto work = [&]() -> Json {
            save_run_configurations(check_repo_root(in.app(), dir), bytes);
            return nullptr;
        };
        co_return co_await in.app().runtime().blocking(in.name(), work);
    });
}

}  // namespace zolvet::runner
