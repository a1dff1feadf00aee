/*
 * Turns a launch profile into a command ready to spawn. launch_agent_program finds the program
 * through resolve_program_path, then, if asked, obtains a token for the terminal and adds the
 * arguments that point the agent at the local server, and only then checks arguments, variables
 * and file type. Because the token is issued before those checks, a refusal after that point has
 * to revoke it. The decoders at the end build the profile from the interface's JSON.
 */
#include "terminal/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/bounded_read.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"
#include "terminal/shells.h"

namespace zolvet::terminal {
namespace {

constexpr std::string_view kLog = "zolvet::terminal";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

// U+0000-U+001F and U+007F-U+009F (the latter as C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0085 arrives as C2 85 and is refused, while C2 A9 is an ordinary character and passes.
        // A C2 at the very end has no next byte to look at.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Empty text counts as blank too, since nothing but white space is found in it.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Folders usually carry the execute bit as well, so the regular-file test is needed beside access.
// Links are followed, so a link to a program passes.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_existing_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of the file name after its last dot, lower-cased; empty without a
// dot or when the only dot starts the name.
std::string extension_of(const std::string& path) {
    // "/opt/run.CMD" gives "cmd", "/opt/run" and "/opt/.bat" give nothing.
    std::string name = std::filesystem::path(path).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return ascii_lower(std::string_view(name).substr(dot + 1));
}

// Counts UTF-8 characters by their lead bytes, so that a shortened name is not cut in the middle
// of one. A stray continuation byte counts as one character, and a sequence broken off at the end
// stops at the end of the text.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size() && seen < count) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        i = std::min(text.size(), i + length);
        ++seen;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

ProgramSearch ProgramSearch::from_process() {
    ProgramSearch search;
    if (const char* path = std::getenv("PATH")) search.path_env = path;
    if (const char* home = std::getenv("HOME")) search.home = home;
    return search;
}

std::optional<ResolvedProgram> resolve_program_path(std::string_view name, const ProgramSearch& search) {
    if (name.size() > kMaxProgramName || is_blank(name) || has_control_character(name)) return std::nullopt;
    std::string program(name);
    // A slash makes the name a path: it is tested as it stands, and a miss ends the search without
    // trying PATH or the extra folders.
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return ResolvedProgram{program, "absolute"};
        return std::nullopt;
    }
    if (auto found = find_in_path(program, search.path_env)) return ResolvedProgram{*found, "path"};
    std::vector<std::string> extra;
    // An empty HOME would turn these into folders directly under the root, such as "/.local/bin".
    if (search.home && !search.home->empty()) {
        for (std::string_view sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".yarn/bin"}) {
            extra.push_back(*search.home + "/" + std::string(sub));
        }
    }
    extra.emplace_back("/usr/local/bin");
    for (const auto& dir : extra) {
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return ResolvedProgram{candidate, "extra-dir"};
    }
    return std::nullopt;
}

bool is_valid_env_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    // Starting at the second character is valid because empty names were refused above. "A1"
    // passes and "1A" does not.
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool is_cmd_safe_arg(std::string_view arg) { return arg.find_first_of("\n\r!\"%&()<>^|") == std::string_view::npos; }

std::string claude_mcp_config_text(std::uint16_t port) {
    Json server = Json::object();
    server["type"] = "http";
    server["url"] = fmt::format("http://127.0.0.1:{}/mcp", port);
    // In the format string a doubled brace stands for one brace, so the header reads "Bearer
    // ${ZOLVET_MCP_TOKEN}". The file names only the variable; the token itself reaches the agent
    // through its environment.
    server["headers"] = Json{{"Authorization", fmt::format("Bearer ${{{}}}", kTokenVariable)}};
    Json servers = Json::object();
    servers[std::string(kMcpServerName)] = std::move(server);
    Json config = Json::object();
    config["mcpServers"] = std::move(servers);
    return to_compact(config);
}

std::filesystem::path write_claude_mcp_config(const std::filesystem::path& folder, std::uint16_t port) {
    std::filesystem::create_directories(folder);
    // The port is part of the name, so configurations for different ports do not overwrite each
    // other.
    std::filesystem::path file = folder / fmt::format("claude-{}.json", port);
    std::string text = claude_mcp_config_text(port);
    // Kept when it already says this. Our own file: a FIFO, device or link
    // in its place is never read (a FIFO would wait for a writer for ever)
    // and is replaced below.
    try {
        if (read_bounded_file(file, text.size(), FileLinks::Refuse) == text) return file;
    } catch (const std::system_error&) {
    }
    // Replaced whole: an agent starting in another terminal may be reading it.
    write_file_atomically(file, text, 0600);
    return file;
}

BuiltCommand launch_agent_program(const LaunchContext& context, const LaunchSpec& spec,
                                  const std::optional<std::string>& cwd, const std::string& terminal_id) {
    // Done before a token is issued, so a program that is not found leaves nothing to revoke.
    auto resolved = resolve_program_path(spec.program, context.search);
    if (!resolved) throw Error("not_found:" + spec.program);

    std::vector<std::string> args = spec.args;
    std::optional<std::string> status;
    std::optional<std::string> token;
    // With any other value, or none, no token is issued and the status stays empty.
    if (spec.mcp_attach == "claude" || spec.mcp_attach == "codex") {
        std::optional<IssuedToken> issued;
        if (context.mcp) issued = issue_terminal_mcp_token(*context.mcp, terminal_id);
        if (!issued) {
            status = "server_off";
        } else if (spec.mcp_attach == "codex") {
            args.push_back("-c");
            args.push_back(fmt::format("mcp_servers.{}.url=http://127.0.0.1:{}/mcp", kMcpServerName, issued->port));
            args.push_back("-c");
            args.push_back(fmt::format("mcp_servers.{}.bearer_token_env_var={}", kMcpServerName, kTokenVariable));
            status = "attached";
            token = std::move(issued->token);
        } else {
            try {
                std::filesystem::path file = write_claude_mcp_config(context.mcp_attach_dir(), issued->port);
                args.push_back("--mcp-config");
                args.push_back(file.string());
                status = "attached";
                token = std::move(issued->token);
            } catch (const std::exception& e) {
                log::warn(kLog, "[terminal] agent MCP configuration not written: {}", e.what());
                // The token has not been moved into `token` yet, so `fail` below would not revoke
                // it. The launch itself goes on without the server.
                revoke_terminal_mcp_tokens(*context.mcp, terminal_id);
                status = "unsafe_path";
            }
        }
    }
    // Revokes the token, if one was handed over, and returns the error for the caller to throw. A
    // check added below must throw through this, or the token stays in the registry for a terminal
    // that never started. A set `token` implies that context.mcp is not null.
    auto fail = [&](std::string text) -> Error {
        if (token) revoke_terminal_mcp_tokens(*context.mcp, terminal_id);
        return Error(std::move(text));
    };

    // The arguments added above count too: codex adds four, so a profile with 60 arguments passes
    // and one with 61 is refused.
    if (args.size() > kMaxArgs || spec.env.size() > kMaxEnvPairs) throw fail("too_many");
    for (const auto& arg : args) {
        // Arguments reach the new program as C strings, which a NUL byte would cut short.
        if (arg.size() > kMaxArgBytes || holds_nul(arg)) throw fail("unsafe_arg");
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Zolvet"}};
    for (const auto& pair : spec.env) {
        if (!is_valid_env_name(pair.name)) throw fail("bad_env_name:" + first_characters(pair.name, 64));
        // Compared without regard to case, so "zolvet_mcp_token" is refused as well, whether or
        // not a token was issued.
        if (ascii_lower(pair.name) == ascii_lower(kTokenVariable)) throw fail("reserved_env:" + pair.name);
        if (pair.value.size() > kMaxEnvValueBytes || holds_nul(pair.value)) {
            throw fail("bad_env_value:" + pair.name);
        }
        env.emplace_back(pair.name, pair.value);
    }
    // Windows script types have no interpreter here; everything else runs as is.
    std::string extension = extension_of(resolved->path);
    // Judged by the file that was found, not by the name the profile gave.
    if (extension == "ps1") throw fail("unsupported_ps1");
    if (extension == "cmd" || extension == "bat") throw fail("unsupported_type:" + extension);

    // Logs only the number of arguments, as their text and the environment may hold private
    // values.
    log::info(kLog, "[terminal] launch profile={} program={} args={}", spec.profile_id.value_or("-"), resolved->path,
              args.size());
    // Added after the last check that can fail, because the move leaves `token` set but without
    // its text.
    if (token) env.emplace_back(std::string(kTokenVariable), std::move(*token));

    BuiltCommand built;
    built.command.program = resolved->path;
    built.command.args = std::move(args);
    built.command.env = std::move(env);
    // A missing, relative or vanished folder falls back to HOME; if that is no folder either, cwd
    // is left unset.
    if (cwd && !cwd->empty() && cwd->front() == '/' && is_existing_directory(*cwd)) {
        built.command.cwd = *cwd;
    } else if (context.search.home && is_existing_directory(*context.search.home)) {
        built.command.cwd = *context.search.home;
    }
    built.mcp = std::move(status);
    return built;
}

}  // namespace zolvet::terminal

namespace zolvet::lib {

terminal::EnvPair ArgDecoder<terminal::EnvPair>::decode(const Json& v) {
    RecordReader r(v, "struct EnvPair");
    return terminal::EnvPair{r.required<std::string>("name"), r.required<std::string>("value")};
}

terminal::LaunchSpec ArgDecoder<terminal::LaunchSpec>::decode(const Json& v) {
    RecordReader r(v, "struct LaunchSpec");
    terminal::LaunchSpec spec;
    // The one field a profile must have; the others may be absent.
    spec.program = r.required<std::string>("program");
    // Absent means empty; a null is refused like any other wrong type.
    if (auto it = v.find("args"); it != v.end()) spec.args = ArgDecoder<std::vector<std::string>>::decode(*it);
    if (auto it = v.find("env"); it != v.end()) spec.env = ArgDecoder<std::vector<terminal::EnvPair>>::decode(*it);
    spec.mcp_attach = r.optional<std::string>("mcpAttach");
    spec.profile_id = r.optional<std::string>("profileId");
    return spec;
}

}  // namespace zolvet::lib
