// Turns one caught message (RFC 5322 bytes) into what the interface shows:
// addresses, subject, date, bodies, top-level headers and attachments.
// Parsing is GMime's; the rules for what is taken from its answers live
// here. Stateless and thread-safe; every call parses afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zolvet::mail_catcher {

struct MailAttachment {
    std::uint32_t index = 0;
    std::string filename;
    std::string mime;
    std::uint64_t size = 0;
    bool inline_part = false;
    std::optional<std::string> content_id;
};

struct ParsedMail {
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::string snippet;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<MailAttachment> attachments;
    std::optional<std::string> date;  // RFC 3339
    std::optional<std::string> text;
    std::optional<std::string> html;  // quoted cid: references replaced by data: URLs (repeats within a budget)
};

struct ExtractedAttachment {
    std::string filename;
    std::string content;  // decoded bytes
};

// Never fails: bytes the parser rejects give the empty record.
ParsedMail parse_mail(std::string_view raw);

// The attachment at `index` in parse_mail's order, decoded; nullopt when the
// bytes do not parse or there is no such attachment.
std::optional<ExtractedAttachment> extract_mail_attachment(std::string_view raw, std::uint32_t index);

// The text's words joined by single blanks, cut to 200 code points.
std::string mail_snippet(std::string_view text);

// "attachment-<index + 1>.<extension for the type>".
std::string mail_attachment_file_name(std::uint32_t index, std::string_view mime);

// "Name <addr>", "Name", or "addr" (both trimmed first).
std::string format_address(std::optional<std::string_view> name, std::optional<std::string_view> address);

// The raw value's lines trimmed and joined by single blanks.
std::string unfold_header_value(std::string_view raw);

// A compact JSON array of strings, non-ASCII as is; "[]" when it cannot be written.
std::string json_array_or_empty(const std::vector<std::string>& items);

Json attachment_json(const MailAttachment& attachment);

}  // namespace zolvet::mail_catcher
