// Content links: links to one document, or one task board (optionally one
// task on it), of the user's data. Recognised links are queued in the Inbox
// and announced with "content-link-pending"; the interface takes them with
// deep_link_take_pending. Any thread may call these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::content_link {

struct DocumentLink {
    std::string scope;                    // "personal", "device" or "team:<id>"
    std::optional<std::string> scope_id;  // the user id of a personal scope, when named
    std::string doc_id;
    friend bool operator==(const DocumentLink&, const DocumentLink&) = default;
};

struct BoardLink {
    std::string scope;  // "personal" or "team:<id>"
    std::string board_id;
    std::optional<std::string> task_id;
    friend bool operator==(const BoardLink&, const BoardLink&) = default;
};

using ContentLink = std::variant<DocumentLink, BoardLink>;

// The form deep_link_take_pending answers:
// {"kind":"document","scope","scopeId","docId"} or
// {"kind":"board","scope","boardId","taskId"} (absent ids as null).
Json to_json(const ContentLink& link);

// zolvet://documents/... or zolvet-e2e://documents/... (blanks around it
// are trimmed).
std::optional<DocumentLink> parse_document_link(std::string_view text);
// zolvet://boards/<scope>/<board>[/tasks/<task>] or the same after
// zolvet-e2e:// (taken exactly as received).
std::optional<BoardLink> parse_board_link(std::string_view text);
// The document form first, then the board form.
std::optional<ContentLink> parse_content_link(std::string_view text);

// Restores "main" from minimised, shows it and gives it the focus; does
// nothing without a shell. Failures are the shell's to ignore.
void focus_main_window(lib::App& app);

// Recognises, queues and announces a content link; answers whether `text`
// was one. A duplicate or a link beyond the inbox's capacity is not queued,
// but the window is still brought forward and the event still emitted.
bool handle_content_link(lib::App& app, std::string_view text);

}  // namespace zolvet::content_link
