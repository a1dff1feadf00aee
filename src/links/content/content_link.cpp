/*
 * Recognises links to a document or a task board, queues them and announces them. Both parsers
 * take the path after the scheme, split it at slashes, percent-decode each part and only then test
 * the parts, so an encoded slash never adds a segment. handle_content_link ties the steps
 * together: it parses, pushes the link into the app's Inbox, brings the window forward and emits
 * the event. The push has to come before the event, because the event carries no link itself.
 */
#include "links/content/content_link.h"

#include <vector>

#include "core/white_space.h"
#include "lib/app.h"
#include "links/content/inbox.h"
#include "links/content/percent_decode.h"
#include "platform/shell.h"

namespace zolvet::content_link {
namespace {

constexpr std::string_view kScheme = "zolvet://";
constexpr std::string_view kTestScheme = "zolvet-e2e://";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII letters, digits, "-" and "_".
bool is_user_id(std::string_view s) {
    // Sizes are in bytes, which equal characters here because only ASCII passes the loop; a slash
    // or "%" left after decoding fails it.
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// ASCII letters, digits, "-", ".", ":" and "_".
bool is_document_id(std::string_view s) {
    if (s.empty() || s.size() > 200) return false;
    for (char c : s) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

// ASCII letters, digits, "-", "." and "_".
bool is_board_name(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

// The path after the scheme, cut at the first "?" or "#" and without
// trailing "/"; none without one of the two schemes.
std::optional<std::string_view> content_path(std::string_view text) {
    if (text.substr(0, kScheme.size()) == kScheme) {
        text.remove_prefix(kScheme.size());
    } else if (text.substr(0, kTestScheme.size()) == kTestScheme) {
        text.remove_prefix(kTestScheme.size());
    } else {
        return std::nullopt;
    }
    // Cutting before the caller splits keeps slashes inside a query from counting as segments:
    // "documents/personal/d1/?a/b" becomes "documents/personal/d1".
    text = text.substr(0, text.find_first_of("?#"));
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Empty parts are kept, so "documents//d1" gives three parts with an empty scope, which the
// document parser refuses. Even empty text gives one (empty) part. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> split_slashes(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        // Without a further slash the count is npos minus start, which substr clamps to the rest
        // of the text.
        parts.push_back(text.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

Json to_json(const ContentLink& link) {
    auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    if (const auto* doc = std::get_if<DocumentLink>(&link)) {
        out["kind"] = "document";
        out["scope"] = doc->scope;
        out["scopeId"] = optional_text(doc->scope_id);
        out["docId"] = doc->doc_id;
    } else {
        // std::get throws for any other alternative, so a third link type would need its own
        // branch here.
        const auto& board = std::get<BoardLink>(link);
        out["kind"] = "board";
        out["scope"] = board.scope;
        out["boardId"] = board.board_id;
        out["taskId"] = optional_text(board.task_id);
    }
    return out;
}

std::optional<DocumentLink> parse_document_link(std::string_view text) {
    std::optional<std::string_view> rest = content_path(trim_white_space(text));
    if (!rest) return std::nullopt;
    std::vector<std::string> segments;
    // Decoding after the split keeps "personal%2Fu1" one segment. Invalid UTF-8 in any segment
    // refuses the whole link.
    for (auto raw : split_slashes(*rest)) {
        std::optional<std::string> decoded = percent_decode_utf8(raw);
        if (!decoded) return std::nullopt;
        segments.push_back(std::move(*decoded));
    }
    if (segments.empty() || segments[0] != "documents") return std::nullopt;

    DocumentLink link;
    if (segments.size() == 3) {
        const std::string& scope = segments[1];
        constexpr std::string_view kPersonalSlash = "personal/";
        constexpr std::string_view kTeam = "team:";
        if (scope == "personal" || scope == "device") {
            link.scope = scope;
        } else if (scope.rfind(kPersonalSlash, 0) == 0 && is_user_id(std::string_view(scope).substr(kPersonalSlash.size()))) {
            // "personal/<user>" arrives with its slash encoded as %2F.
            link.scope = "personal";
            link.scope_id = scope.substr(kPersonalSlash.size());
        } else if (scope.rfind(kTeam, 0) == 0 && is_user_id(std::string_view(scope).substr(kTeam.size()))) {
            // The "team:" prefix stays in scope and scope_id stays unset, unlike the personal
            // case.
            link.scope = scope;
        } else {
            return std::nullopt;
        }
    } else if (segments.size() == 4) {
        if (segments[1] != "personal" || !is_user_id(segments[2])) return std::nullopt;
        link.scope = "personal";
        link.scope_id = segments[2];
    } else {
        return std::nullopt;
    }
    if (!is_document_id(segments.back())) return std::nullopt;
    link.doc_id = segments.back();
    return link;
}

std::optional<BoardLink> parse_board_link(std::string_view text) {
    std::optional<std::string_view> rest = content_path(text);
    if (!rest) return std::nullopt;
    std::vector<std::string> segments;
    // On invalid UTF-8 percent_decode gives back the raw text; its "%" then fails the checks
    // below, so such a link is refused all the same.
    for (auto raw : split_slashes(*rest)) segments.push_back(percent_decode(raw));
    if (segments.empty() || segments[0] != "boards") return std::nullopt;
    // Five parts are boards, scope, board, "tasks" and task; a link that ends in "/tasks" has four
    // and is refused.
    if (segments.size() != 3 && !(segments.size() == 5 && segments[3] == "tasks")) return std::nullopt;

    const std::string& scope = segments[1];
    constexpr std::string_view kTeam = "team:";
    bool scope_ok = scope == "personal" ||
                    (scope.rfind(kTeam, 0) == 0 && is_board_name(std::string_view(scope).substr(kTeam.size())));
    if (!scope_ok || !is_board_name(segments[2])) return std::nullopt;
    BoardLink link{scope, segments[2], std::nullopt};
    if (segments.size() == 5) {
        if (!is_board_name(segments[4])) return std::nullopt;
        link.task_id = segments[4];
    }
    return link;
}

std::optional<ContentLink> parse_content_link(std::string_view text) {
    // No text satisfies both parsers, as the first segment must be "documents" for one and
    // "boards" for the other.
    if (auto doc = parse_document_link(text)) return ContentLink(std::move(*doc));
    if (auto board = parse_board_link(text)) return ContentLink(std::move(*board));
    return std::nullopt;
}

void focus_main_window(lib::App& app) {
    if (auto* shell = app.shell()) shell->focus_main_window();
}

bool handle_content_link(lib::App& app, std::string_view text) {
    std::optional<ContentLink> link = parse_content_link(text);
    if (!link) return false;
    if (auto inbox = app.state<Inbox>()) inbox->push(*link);
    // Announced even when the link was a duplicate or the inbox was full:
    // the interface then takes what is queued.
    focus_main_window(app);
    app.emit("content-link-pending", nullptr);
    return true;
}

}  // namespace zolvet::content_link
