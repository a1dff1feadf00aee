/*
 * Opens a local server's page in a window labelled by its port, so a second request for the same
 * port steers the existing window to the new address. The path is checked and the address built
 * and parsed before the shell is touched, so a bad request changes no window.
 */
#include "runner/previews.h"

#include "core/error.h"
#include "core/whatwg_url.h"
#include "core/white_space.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "platform/shell.h"

namespace zolvet::runner {
namespace {

constexpr std::size_t kMaxPathBytes = 2048;
// Counted in code points, unlike the path limit, which counts bytes.
constexpr std::size_t kMaxTitleChars = 120;

// URL parsers read a backslash as a slash in http addresses and drop tabs and line breaks, so the
// page opened could differ from the path given.
bool path_char_refused(char32_t cp) {
    return cp == '\\' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_white_space(cp);
}

}  // namespace

std::string preview_url(std::uint16_t port, const std::optional<std::string>& given) {
    if (port == 0) throw Error("bad_port");
    std::string path = given && !given->empty() ? *given : "/";
    // Indexing is valid because an absent or empty path has become "/". Exactly one leading slash
    // is allowed: "/a" passes, "a" and "//a" do not.
    if (path[0] != '/' || (path.size() > 1 && path[1] == '/') || path.size() > kMaxPathBytes) throw Error("bad_path");
    for (std::size_t i = 0; i < path.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(path, i, cp);
        if (len == 0) throw Error("bad_path");
        if (path_char_refused(cp)) throw Error("bad_path");
        i += len;
    }
    return "http://localhost:" + std::to_string(port) + path;
}

// " Shop " on port 3000 gives "Shop — localhost:3000"; a blank title gives just the address part.
std::string preview_title(const std::optional<std::string>& title, std::uint16_t port) {
    std::string base = "localhost:" + std::to_string(port);
    if (title) {
        std::string_view kept = trim_white_space(*title);
        if (!kept.empty()) return std::string(first_code_points(kept, kMaxTitleChars)) + " \u2014 " + base;
    }
    return base;
}

namespace {

boost::asio::awaitable<Json> run_preview_open(lib::Invocation& in) {
    auto port = in.arg<std::uint16_t>("port");
    auto path = in.opt<std::string>("path");
    auto title = in.opt<std::string>("title");
    std::string url = preview_url(port, path);
    if (!whatwg::parse_url(url)) throw Error("bad_path");
    platform::Shell* shell = in.app().shell();
    if (!shell) throw Error("the application is not running");
    std::string label = "preview-" + std::to_string(port);
    // Each request waits for the shell's answer: on the blocking pool, so no
    // worker waits with it.
    auto steps = [&]() -> Json {
        // An existing window keeps its old title. Errors from navigating or focusing still reach
        // the caller.
        if (shell->has_window(label)) {
            shell->navigate_window(label, url);
            try {
                shell->show_window(label);
                shell->restore_window(label);
            } catch (const Error&) {
                // The page already shows the new address; bringing the
                // window forward is best effort.
            }
            shell->focus_window(label);
            return nullptr;
        }
        platform::PreviewWindow spec;
        spec.label = label;
        spec.url = url;
        spec.title = preview_title(title, port);
        shell->create_preview_window(spec);
        return nullptr;
    };
    // The lambda borrows this coroutine's locals, so it must be awaited here and not left to run
    // on its own.
    co_return co_await in.app().runtime().blocking(in.name(), steps);
}

}  // namespace

void register_preview_commands(lib::CommandRegistry& commands) { commands.bind("run_preview_open", &run_preview_open); }

}  // namespace zolvet::runner
