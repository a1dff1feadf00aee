/*
 * Turns incoming link texts into events for the interface. route_link offers each text to the
 * parsers of this namespace and to the content-link handler; URLs handed over by the system and
 * the arguments of a second start go through it at once. Links from the program's own start take
 * another path: content links are queued immediately, the others are emitted after a delay.
 */
#include "links/deep/router.h"

#include "core/log.h"
#include "lib/app.h"
#include "links/content/content_link.h"

namespace zolvet::deep_link {
namespace {

// Catches what derives from std::exception; anything else still reaches the caller.
void emit_ignoring_failure(lib::App& app, std::string_view name, const Json& payload) {
    try {
        app.emit(name, payload);
    } catch (const std::exception& e) {
        // The link's remaining events still go out; the interface simply
        // misses this one, as it would if it were not listening.
        log::warn("zolvet::deep_link", "emitting {} failed: {}", name, e.what());
    }
}

void emit_first_kinds(lib::App& app, const LinkMatches& m) {
    if (m.share) emit_ignoring_failure(app, "share-link-opened", *m.share);
    if (m.network) emit_ignoring_failure(app, "network-link-opened", *m.network);
    if (m.join) emit_ignoring_failure(app, "join-code-opened", *m.join);
}

void emit_last_kinds(lib::App& app, const LinkMatches& m) {
    if (m.reset_password) emit_ignoring_failure(app, "reset-password-opened", to_json(*m.reset_password));
    if (m.team_invite) emit_ignoring_failure(app, "team-invite-opened", *m.team_invite);
    if (m.github_callback) emit_ignoring_failure(app, "github-oauth-callback", to_json(*m.github_callback));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Leaves out the content-link step of route_link, so delayed start links are not queued a second
// time.
void emit_link_events(lib::App& app, const LinkMatches& matches) {
    emit_first_kinds(app, matches);
    emit_last_kinds(app, matches);
}

void route_link(lib::App& app, std::string_view text) {
    LinkMatches matches = parse_link(text);
    emit_first_kinds(app, matches);
    content_link::handle_content_link(app, text);
    emit_last_kinds(app, matches);
}

void handle_deep_link_urls(lib::App& app, const Json& payload) {
    if (!payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& url : payload) {
        // One entry that is not a string drops the whole payload. As routing starts only after the
        // loop, no earlier URL has been acted on by then, and the window is not focused either.
        if (!url.is_string()) return;
        urls.push_back(url.get<std::string>());
    }
    handle_deep_link_urls(app, urls);
}

void handle_deep_link_urls(lib::App& app, const std::vector<std::string>& urls) {
    content_link::focus_main_window(app);
    for (const auto& url : urls) route_link(app, url);
}

void route_second_start(lib::App& app, const std::vector<std::string>& args) {
    // Arguments are not filtered by scheme here, so a bare "share/abc" is routed too, whereas
    // start_links would pass it over.
    for (const auto& arg : args) route_link(app, arg);
    content_link::focus_main_window(app);
}

std::vector<std::string> start_links(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    // Skips the first argument, by convention the program's own path; an empty list gives no
    // links.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (starts_with(args[i], "zolvet://") || starts_with(args[i], "zolvet-e2e://")) links.push_back(args[i]);
    }
    return links;
}

void route_start_links(lib::App& app, std::chrono::milliseconds delay) {
    for (const auto& link : start_links(app.launch_args())) {
        // Queued now, so the interface finds it however late it asks.
        content_link::handle_content_link(app, link);
        LinkMatches matches = parse_link(link);
        // Content links end here, since none of the six parsers accepts them.
        if (!matches.any()) continue;
        // The matches are moved into the task because the local ends with this iteration. app is
        // held by reference and must outlive the delay.
        app.runtime().spawn_after(delay, [&app, matches = std::move(matches)] { emit_link_events(app, matches); });
    }
}

}  // namespace zolvet::deep_link
