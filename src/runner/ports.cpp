/*
 * Answers questions about loopback ports and rewrites a run configuration so that its server uses
 * a chosen port. The search for a free port asks two things of each candidate, first whether
 * anything accepts a connection and then whether both loopback addresses can be bound; the
 * readiness command asks only the first. The rewrite looks up the text of the package script that
 * the configuration starts, or falls back to its command line, splits that into tokens and lets
 * the first known tool found decide which flags to append. The port and the PORT variable are set
 * for known and unknown tools alike.
 */
#include "runner/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/white_space.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "lib/path_arg.h"

namespace zolvet::runner {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds one connection attempt. The search tries up to 201 ports one after another, so if each
// attempt ran out it would take about 60 seconds.
constexpr auto kProbeTimeout = std::chrono::milliseconds(300);

// Races the connection against a timer; the loser is cancelled before the result arrives. as_tuple
// delivers a refusal as a value: as an exception it would not count as a finish for the ||
// operator, which would then sit out the full timeout.
asio::awaitable<bool> connect_once(asio::ip::tcp::endpoint target) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer timer(executor, kProbeTimeout);
    auto result = co_await (socket.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means that the timer finished first.
    if (result.index() != 0) co_return false;
    auto [ec] = std::get<0>(result);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return !ec;
}

// Binds and listens on the address without any reuse option.
int try_listen(int family, const sockaddr* address, socklen_t length) {
    // Close-on-exec keeps a child started at the same moment from inheriting the socket and
    // holding the port.
    UniqueFd fd{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // An unsupported address family fails here already; port_bindable relies on getting that errno
    // back unchanged.
    if (!fd) return errno;
    if (family == AF_INET6) {
        // IPv6 only, so the result does not depend on the system's default for dual-stack sockets.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    // The || stops at the first failing call, so errno belongs to it. The return value is taken
    // before fd is destroyed, so closing cannot change it.
    if (::bind(fd.get(), address, length) != 0 || ::listen(fd.get(), 1) != 0) return errno;
    return 0;
}

}  // namespace

// Waits for both attempts even when one has already succeeded; neither throws on a refusal or a
// timeout, so one failing address does not hide the other.
asio::awaitable<bool> local_port_listening(std::uint16_t port) {
    if (port == 0) co_return false;
    asio::ip::tcp::endpoint v4(asio::ip::address_v4::loopback(), port);
    asio::ip::tcp::endpoint v6(asio::ip::address_v6::loopback(), port);
    auto [a, b] = co_await (connect_once(v4) && connect_once(v6));
    co_return a || b;
}

// Any failure on IPv4 refuses the port, while IPv6 may be absent. Nothing is reserved: the test
// sockets are gone when this returns. Port 0 would let the system pick a port, so callers must
// pass a real one.
bool port_bindable(std::uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (try_listen(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4) != 0) return false;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    int err = try_listen(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    // A machine without an IPv6 loopback cannot have the port taken there.
    return err == 0 || err == EADDRNOTAVAIL || err == EAFNOSUPPORT;
}

// Reduces a program path to a bare lower-case name: "C:\tools\NPM.CMD" becomes "npm". Both
// separators count on every platform, and only ASCII letters are lowered.
std::string normalize_program_name(std::string_view program) {
    auto cut = program.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? program : program.substr(cut + 1));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view ending : {".cmd", ".exe", ".bat", ".ps1"}) {
        if (name.size() >= 4 && std::string_view(name).substr(name.size() - 4) == ending) {
            name.resize(name.size() - 4);
            // One ending at most is removed: "a.exe.cmd" becomes "a.exe".
            break;
        }
    }
    return name;
}

// Finds the script that a package manager call would run and returns its text from package.json.
// Every doubt, from an unknown program to a missing file or a script that is not a string, gives
// nullopt, and apply_port_override then judges the command line itself.
std::optional<std::string> package_script_text(const std::filesystem::path& folder, const RunConfiguration& c) {
    std::string program = normalize_program_name(c.runtimeExecutable);
    if (program != "npm" && program != "pnpm" && program != "yarn" && program != "bun") return std::nullopt;
    if (c.runtimeArgs.empty()) return std::nullopt;
    const std::string& first = c.runtimeArgs[0];
    std::string script;
    if (first == "run" || first == "run-script") {
        if (c.runtimeArgs.size() < 2) return std::nullopt;
        script = c.runtimeArgs[1];
    } else if (first == "start") {
        script = "start";
    } else if (program == "npm" || (!first.empty() && first[0] == '-')) {
        // npm runs other scripts only through "run", and a leading dash is an option, not a script
        // name.
        return std::nullopt;
    } else {
        // The other three accept "yarn dev" for "yarn run dev". A built-in such as "yarn install"
        // also lands here and gives nullopt unless a script has that name.
        script = first;
    }
    ProjectFile file = read_project_file(folder, "package.json");
    if (file.kind != ProjectFile::Kind::bytes) return std::nullopt;
    auto doc = try_parse_strict(file.text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto scripts = doc->find("scripts");
    if (scripts == doc->end() || !scripts->is_object()) return std::nullopt;
    auto it = scripts->find(script);
    if (it == scripts->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

// Splits at white space and at the shell's &, ; and |, without treating quotes specially:
// "tsc&&vite --host" gives "tsc", "vite", "--host". Runs of separators produce no empty tokens.
std::vector<std::string> command_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    bool open = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        bool cut = (len != 0 && is_white_space(cp)) || text[i] == '&' || text[i] == ';' || text[i] == '|';
        // A byte that does not decode is kept as it is; without a step of one the loop would never
        // end.
        if (len == 0) len = 1;
        if (cut) {
            if (open) out.push_back(std::move(current));
            // Needed after the move too, which leaves the string in an unspecified state.
            current.clear();
            open = false;
        } else {
            current.append(text.substr(i, len));
            open = true;
        }
        i += len;
    }
    if (open) out.push_back(std::move(current));
    return out;
}

// Accepts the bare name or a path ending in it: "node_modules/.bin/vite" names vite, "my-vite"
// does not.
bool names_program(const std::vector<std::string>& tokens, std::string_view name) {
    for (std::string_view t : tokens) {
        if (t == name) return true;
        if (t.size() > name.size() && t.substr(t.size() - name.size()) == name) {
            char before = t[t.size() - name.size() - 1];
            if (before == '/' || before == '\\') return true;
        }
    }
    return false;
}

}  // namespace

// For "npm run dev" whose script is "vite", port 5174 turns the arguments into "run dev -- --port
// 5174 --strictPort" and sets how to "vite". The caller's configuration is left alone; the changes
// go into a copy.
PortOverride apply_port_override(const RunConfiguration& config, const std::optional<std::string>& script,
                                 std::uint16_t port) {
    if (port == 0) throw Error("bad_port");
    std::string text;
    if (script) {
        text = *script;
    } else {
        text = config.runtimeExecutable + " ";
        for (std::size_t i = 0; i < config.runtimeArgs.size(); ++i) {
            if (i) text += ' ';
            text += config.runtimeArgs[i];
        }
    }
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto tokens = command_tokens(text);
    struct Row {
        std::string_view name, how;
        std::vector<std::string> args;
    };
    const std::string p = std::to_string(port);
    // Row order decides when several tools appear: "vite build && storybook dev" counts as
    // storybook. Rows without arguments rely on the PORT variable alone.
    const std::array<Row, 6> table{{{"storybook", "storybook", {"-p", p}},
                                    {"vite", "vite", {"--port", p, "--strictPort"}},
                                    {"astro", "astro", {"--port", p}},
                                    {"next", "next", {"-p", p}},
                                    {"react-scripts", "cra", {}},
                                    {"craco", "cra", {}}}};
    PortOverride out{config, "env"};
    const Row* found = nullptr;
    for (const auto& row : table) {
        if (names_program(tokens, row.name)) {
            found = &row;
            break;
        }
    }
    if (found) {
        out.how = std::string(found->how);
        if (!found->args.empty()) {
            bool has_separator = std::find(config.runtimeArgs.begin(), config.runtimeArgs.end(), "--") !=
                                 config.runtimeArgs.end();
            // npm keeps arguments after a lone "--" for the script itself.
            if (normalize_program_name(config.runtimeExecutable) == "npm" && script && !has_separator) {
                out.configuration.runtimeArgs.push_back("--");
            }
            for (const auto& a : found->args) out.configuration.runtimeArgs.push_back(a);
        }
    }
    out.configuration.port = port;
    out.configuration.env["PORT"] = p;
    // Checked again because the added arguments and variable were not there when the caller
    // validated its input.
    if (auto code = validate_run_configuration(out.configuration)) throw Error(*code);
    return out;
}

namespace {

// Tries at most 201 ports and stays out of those below 1024: from 80 it searches 1024 to 1224,
// from 65500 only up to 65535.
asio::awaitable<Json> run_free_port(lib::Invocation& in) {
    auto from = in.arg<std::uint16_t>("from");
    unsigned start = std::max<unsigned>(from, 1024);
    unsigned end = std::min<unsigned>(start + 200, 65535);
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never leave
    // the loop.
    for (unsigned port = start; port <= end; ++port) {
        auto p = static_cast<std::uint16_t>(port);
        if (co_await local_port_listening(p)) continue;
        // Also rules out a port that is bound but accepts no connections.
        if (port_bindable(p)) co_return Json(p);
    }
    throw Error("no_free_port");
}

asio::awaitable<Json> run_port_ready(lib::Invocation& in) {
    auto port = in.arg<std::uint16_t>("port");
    co_return Json(co_await local_port_listening(port));
}

Json run_port_override(lib::Invocation& in) {
    std::string dir = in.arg<lib::LocalPath>("dir");
    auto config = in.arg<RunConfiguration>("configuration");
    auto port = in.arg<std::uint16_t>("port");
    if (auto code = validate_run_configuration(config)) throw Error(*code);
    auto root = check_repo_root(in.app(), dir);
    Resolved folder = resolve_cwd(root, config.cwd.value_or(""));
    if (!folder.folder) throw Error(folder.error);
    // Without a script text the override goes by the configured program and its arguments.
    auto script = package_script_text(*folder.folder, config);
    PortOverride result = apply_port_override(config, script, port);
    Json out = Json::object();
    out["configuration"] = to_json(result.configuration);
    out["how"] = result.how;
    return out;
}

}  // namespace

void register_port_commands(lib::CommandRegistry& commands) {
    commands.bind("run_free_port", &run_free_port);
    commands.bind("run_port_ready", &run_port_ready);
    // This handler reads package.json from disk, so it runs on the blocking pool; the other two
    // are coroutines that suspend while they wait on connections.
    commands.bind("run_port_override", lib::on_blocking_pool(&run_port_override));
}

}  // namespace zolvet::runner
