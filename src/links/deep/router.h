// Turns link texts into events for the interface. The core never acts on a
// link itself: it only emits. Links that arrive while the program runs, or
// as arguments of a second start, are emitted at once; links present at
// start wait 800 ms on the runtime so the interface can attach its
// listeners first. Content links are queued in the inbox at once in every
// case.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "links/deep/links.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::deep_link {

inline constexpr std::chrono::milliseconds kStartLinkDelay{800};

// Emits the events of the present results, in the fixed order: share,
// network, join code, password reset, team invite, GitHub hand-off. A failed
// emit does not stop the others.
void emit_link_events(lib::App& app, const LinkMatches& matches);

// Routes one link text with every event at once: share, network and join
// events, then the content link, then the password-reset, team-invite and
// GitHub events.
void route_link(lib::App& app, std::string_view text);

// The deep-link handler: brings the main window forward, then routes every
// URL in order. A payload that is not an array of URLs is ignored.
void handle_deep_link_urls(lib::App& app, const Json& payload);
void handle_deep_link_urls(lib::App& app, const std::vector<std::string>& urls);

// A second start: routes every argument in order, then brings the main
// window forward (also when nothing matched).
void route_second_start(lib::App& app, const std::vector<std::string>& args);

// The program's own links among its command-line arguments: those after the
// program path that begin with "zolvet://" (or "zolvet-e2e://", the scheme
// of test builds).
std::vector<std::string> start_links(const std::vector<std::string>& args);

// The links present at start (from app.launch_args()): each is queued in the
// inbox at once when it is a content link; each that matched one of the six
// kinds gets one router task on the runtime that emits its events after
// `delay`.
void route_start_links(lib::App& app, std::chrono::milliseconds delay = kStartLinkDelay);

}  // namespace zolvet::deep_link
