#include "mail_catcher/parse.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "core/white_space.h"
#include "mail_catcher/html_scan.h"
#include "mail_catcher/view_stream.h"

namespace zolvet::mail_catcher {
namespace {

constexpr std::size_t kSnippetChars = 200;

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

void init_gmime_once() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lowered(a) == ascii_lowered(b); }

std::string text_or_empty(const char* text) { return text ? utf8_lossy(text) : std::string(); }

// A parsed message and the parser objects it borrows from. The stream is a
// view of the caller's bytes (the parts' contents are views into it too),
// so a LoadedMessage never outlives the bytes it was loaded from.
struct LoadedMessage {
    GObjectPtr<GMimeStream> stream;
    GObjectPtr<GMimeParser> parser;
    GObjectPtr<GMimeMessage> message;
};

std::optional<LoadedMessage> load_message(std::string_view raw) {
    init_gmime_once();
    LoadedMessage loaded;
    loaded.stream.reset(new_view_stream(raw));
    if (!loaded.stream) return std::nullopt;
    loaded.parser.reset(g_mime_parser_new_with_stream(loaded.stream.get()));
    if (!loaded.parser) return std::nullopt;
    loaded.message.reset(g_mime_parser_construct_message(loaded.parser.get(), nullptr));
    if (!loaded.message) return std::nullopt;
    return loaded;
}

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
    if (!list) return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
            continue;
        }
        const char* name = internet_address_get_name(address);
        const char* addr = INTERNET_ADDRESS_IS_MAILBOX(address)
                               ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))
                               : nullptr;
        std::string name_text = text_or_empty(name);
        std::string addr_text = text_or_empty(addr);
        std::string formatted =
            format_address(name ? std::optional<std::string_view>(name_text) : std::nullopt,
                           addr ? std::optional<std::string_view>(addr_text) : std::nullopt);
        if (!formatted.empty()) out.push_back(std::move(formatted));
    }
}

std::optional<std::string> rfc3339_date(GDateTime* date) {
    if (!date) return std::nullopt;
    int year = g_date_time_get_year(date);
    int month = g_date_time_get_month(date);
    int day = g_date_time_get_day_of_month(date);
    int hour = g_date_time_get_hour(date);
    int minute = g_date_time_get_minute(date);
    int second = g_date_time_get_second(date);
    long long offset_minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    long long abs_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    long long offset_hours = abs_offset / 60;
    long long offset_rest = abs_offset % 60;
    if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59 || offset_hours > 23) {
        return std::nullopt;
    }
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
    if (offset_minutes == 0) {
        out += 'Z';
    } else {
        out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', offset_hours, offset_rest);
    }
    return out;
}

std::string part_mime_type(GMimeObject* part) {
    if (!g_mime_object_get_header(part, "Content-Type")) return "application/octet-stream";
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!type) return "application/octet-stream";
    std::string out = ascii_lowered(text_or_empty(g_mime_content_type_get_media_type(type)));
    const char* subtype = g_mime_content_type_get_media_subtype(type);
    if (subtype && *subtype) out += "/" + ascii_lowered(utf8_lossy(subtype));
    return out;
}

// The last Content-ID of the part, trimmed and without its angle brackets.
std::optional<std::string> content_id_of(GMimeObject* part) {
    GMimeHeaderList* list = g_mime_object_get_header_list(part);
    if (!list) return std::nullopt;
    std::optional<std::string> last;
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* name = g_mime_header_get_name(header);
        if (!name || !iequals(name, "Content-ID")) continue;
        const char* raw = g_mime_header_get_raw_value(header);
        last = unfold_header_value(raw ? utf8_lossy(raw) : std::string());
    }
    if (!last) return std::nullopt;
    std::string_view id = trim_white_space(*last);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// The content's bytes as they stand in the message, when decoding it would
// only copy them (no transfer encoding to undo); nullopt otherwise.
std::optional<std::string_view> undecoded_bytes(GMimeDataWrapper* content) {
    switch (g_mime_data_wrapper_get_encoding(content)) {
        case GMIME_CONTENT_ENCODING_DEFAULT:
        case GMIME_CONTENT_ENCODING_7BIT:
        case GMIME_CONTENT_ENCODING_8BIT:
        case GMIME_CONTENT_ENCODING_BINARY:
            return view_stream_bytes(g_mime_data_wrapper_get_stream(content));
        default:
            return std::nullopt;
    }
}

// The part's decoded bytes (an attached message as it is written out).
void write_decoded(GMimeObject* part, GMimeStream* out) {
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
    } else if (GMIME_IS_PART(part)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        if (content) g_mime_data_wrapper_write_to_stream(content, out);
    }
}

// The size of the decoded bytes, counted as they pass: a large attachment
// whose content is not needed is never held in memory.
std::uint64_t decoded_size(GMimeObject* part) {
    if (GMIME_IS_PART(part)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        if (!content) return 0;
        if (auto bytes = undecoded_bytes(content)) return bytes->size();
    }
    GObjectPtr<GMimeStream> out(g_mime_stream_null_new());
    write_decoded(part, out.get());
    return GMIME_STREAM_NULL(out.get())->written;
}

// The decoded bytes, copied once: straight from the message when there is
// nothing to decode, else the decoder writes into the string itself.
std::string decoded_content(GMimeObject* part) {
    if (GMIME_IS_PART(part)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        if (!content) return {};
        if (auto bytes = undecoded_bytes(content)) return std::string(*bytes);
    }
    std::string out;
    GObjectPtr<GMimeStream> sink(new_string_sink(out));
    write_decoded(part, sink.get());
    return out;
}

std::string part_file_name(GMimeObject* part, std::uint32_t index, const std::string& mime) {
    const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
    if (!name) name = g_mime_object_get_content_type_parameter(part, "name");
    if (name) {
        std::string trimmed(trim_white_space(utf8_lossy(name)));
        if (!trimmed.empty()) return trimmed;
    }
    return mail_attachment_file_name(index, mime);
}

// Whether converting valid UTF-8 `text` from `charset` to UTF-8 gives it
// back unchanged: for UTF-8 itself, and for ASCII text declared as ASCII.
bool converts_unchanged(const char* charset, std::string_view text) {
    if (ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8")) return true;
    if (!ascii_iequals(charset, "us-ascii") && !ascii_iequals(charset, "ascii")) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A text part's content as UTF-8: GMime's text of the part (transfer
// decoded, converted from its charset, ending at its first NUL as a C
// string does) with invalid sequences replaced. The message bytes are
// copied once, into the string returned: taken straight from the message
// where neither decoding nor conversion would change them, else written by
// the decoder into that string and repaired there.
std::string body_text(GMimeObject* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (!content) return {};
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
    std::optional<std::string_view> raw = undecoded_bytes(content);
    if (raw) {
        const std::string_view text = raw->substr(0, raw->find('\0'));
        const bool valid = utf8_valid_prefix(text) == text.size();
        if (!charset) return valid ? std::string(text) : utf8_lossy(text);
        if (valid && converts_unchanged(charset, text)) return std::string(text);
    }

    std::string out;
    if (auto bytes = view_stream_bytes(g_mime_data_wrapper_get_stream(content))) out.reserve(bytes->size());
    {
        GObjectPtr<GMimeStream> sink(new_string_sink(out));
        GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(sink.get()));
        if (charset) {
            if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "utf-8")) {
                g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
                g_object_unref(filter);
            }
        }
        g_mime_data_wrapper_write_to_stream(content, filtered.get());
        g_mime_stream_flush(filtered.get());
    }
    if (std::size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return utf8_lossy_moved(std::move(out));
}

// The message's leaves in depth-first order: the first text/plain and the
// first text/html leaf that are not attachments are the bodies; every other
// leaf is an attachment.
struct Leaves {
    GMimeObject* text = nullptr;
    GMimeObject* html = nullptr;
    std::vector<GMimeObject*> attachments;
};

void walk(GMimeObject* object, Leaves& leaves) {
    if (!object) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), leaves);
        return;
    }
    if (GMIME_IS_TEXT_PART(object)) {
        const char* disposition = g_mime_object_get_disposition(object);
        bool attached = disposition && iequals(disposition, "attachment");
        GMimeContentType* type = g_mime_object_get_content_type(object);
        if (!attached && type) {
            if (!leaves.text && g_mime_content_type_is_type(type, "text", "plain")) {
                leaves.text = object;
                return;
            }
            if (!leaves.html && g_mime_content_type_is_type(type, "text", "html")) {
                leaves.html = object;
                return;
            }
        }
    }
    leaves.attachments.push_back(object);
}

Leaves leaves_of(GMimeMessage* message) {
    Leaves leaves;
    walk(g_mime_message_get_mime_part(message), leaves);
    return leaves;
}

struct InlineContent {
    std::string content_id;
    std::string mime;
    std::string content;
};

// One quoted "cid:<id>" reference in the HTML: `quote` at `open`, the id in
// [id_begin, close), the same quote at `close`.
struct CidReference {
    std::size_t open;
    std::size_t id_begin;
    std::size_t close;
};

// Walks the quoted cid: references of an HTML text in one forward pass.
class CidReferences {
public:
    explicit CidReferences(std::string_view html) : html_(html) {}

    std::optional<CidReference> next() {
        while (true) {
            std::size_t at = html_.find("cid:", search_);
            if (at == std::string_view::npos) return std::nullopt;
            search_ = at + 1;
            if (at == 0) continue;
            const char quote = html_[at - 1];
            if (quote != '"' && quote != '\'') continue;
            const std::size_t id_begin = at + 4;
            const std::size_t close = next_quote(quote, id_begin);
            if (close == std::string_view::npos) continue;
            return CidReference{at - 1, id_begin, close};
        }
    }

    // Where the next search starts, after a reference was replaced: at its
    // closing quote, which may open the next reference.
    void resume_at(std::size_t pos) { search_ = std::max(search_, pos); }

private:
    // The next `quote` at or after `from`. The positions only move forward,
    // so an unclosed quote costs one scan of the rest, not one per reference.
    std::size_t next_quote(char quote, std::size_t from) {
        std::size_t& cached = quote == '"' ? next_double_ : next_single_;
        if (cached == std::string_view::npos) return cached;
        if (cached < from || cached == kUnknown) cached = html_.find(quote, from);
        return cached;
    }

    static constexpr std::size_t kUnknown = std::string_view::npos - 1;
    std::string_view html_;
    std::size_t search_ = 0;
    std::size_t next_double_ = kUnknown;
    std::size_t next_single_ = kUnknown;
};

// Quoted "cid:<id>" references become data: URLs, so the interface shows
// inline images without asking again. One pass finds each part's first
// reference, a second writes the result; an id is looked up in a map, so the
// cost is linear in the HTML whatever the number of parts.
//
// Each part's first reference is always inlined, so every image shows at
// least once. Further references to a part are inlined only while these
// copies add up to no more than `repeat_budget` (the raw message's size): a
// small message that names one image thousands of times must not open as
// gigabytes of HTML. The references past the budget keep their cid: form.
void resolve_content_ids(std::string& html, const std::vector<InlineContent>& parts, std::size_t repeat_budget) {
    if (parts.empty() || html.find("cid:") == std::string::npos) return;
    std::unordered_map<std::string_view, std::size_t> by_id;  // the first part with an id wins
    for (std::size_t i = 0; i < parts.size(); ++i) by_id.try_emplace(parts[i].content_id, i);
    auto part_of = [&](std::string_view text, const CidReference& ref) -> std::optional<std::size_t> {
        auto found = by_id.find(text.substr(ref.id_begin, ref.close - ref.id_begin));
        if (found == by_id.end()) return std::nullopt;
        return found->second;
    };

    constexpr std::size_t kNone = std::string::npos;
    std::vector<std::size_t> first_reference(parts.size(), kNone);
    {
        CidReferences refs(html);
        while (auto ref = refs.next()) {
            auto part = part_of(html, *ref);
            if (!part) continue;
            if (first_reference[*part] == kNone) first_reference[*part] = ref->open;
            refs.resume_at(ref->close);
        }
    }

    std::vector<std::optional<std::string>> urls(parts.size());
    auto url_of = [&](std::size_t part) -> const std::string& {
        if (!urls[part]) {
            urls[part] = "data:" + parts[part].mime + ";base64," + encode_base64(std::string_view(parts[part].content));
        }
        return *urls[part];
    };

    std::string out;
    std::size_t copied = 0;  // html[0, copied) is in `out` already
    std::size_t repeated_left = repeat_budget;
    CidReferences refs(html);
    while (auto ref = refs.next()) {
        auto part = part_of(html, *ref);
        if (!part) continue;
        refs.resume_at(ref->close);
        const std::string& url = url_of(*part);
        if (ref->open != first_reference[*part]) {
            if (url.size() > repeated_left) continue;  // stays a cid: reference
            repeated_left -= url.size();
        }
        out.append(html, copied, ref->open + 1 - copied);
        out.append(url);
        copied = ref->close;  // the closing quote is copied with what follows
    }
    if (copied == 0) return;
    out.append(html, copied, std::string::npos);
    html = std::move(out);
}

}  // namespace

std::string mail_snippet(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size() && chars < kSnippetChars;) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        bool blank = len != 0 && is_white_space(cp);
        if (len == 0) len = 1;
        if (blank) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) {
                out.push_back(' ');
                if (++chars == kSnippetChars) break;
            }
            pending_blank = false;
            out.append(text.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return out;
}

std::string mail_attachment_file_name(std::uint32_t index, std::string_view mime) {
    std::string type = ascii_lowered(mime);
    std::string_view extension = "bin";
    if (type == "application/pdf") extension = "pdf";
    else if (type == "image/jpeg") extension = "jpg";
    else if (type == "text/plain") extension = "txt";
    else if (type == "image/png") extension = "png";
    else if (type == "image/gif") extension = "gif";
    else if (type == "text/html") extension = "html";
    return fmt::format("attachment-{}.{}", static_cast<std::uint64_t>(index) + 1, extension);
}

std::string format_address(std::optional<std::string_view> name, std::optional<std::string_view> address) {
    std::string_view n = name ? trim_white_space(*name) : std::string_view();
    std::string_view a = address ? trim_white_space(*address) : std::string_view();
    if (!n.empty() && !a.empty()) return fmt::format("{} <{}>", n, a);
    if (!n.empty()) return std::string(n);
    return std::string(a);
}

std::string unfold_header_value(std::string_view raw) {
    std::string out;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view piece = trim_white_space(raw.substr(start, end - start));
        if (!piece.empty()) {
            if (!out.empty()) out.push_back(' ');
            out.append(piece);
        }
        start = end + 1;
    }
    return out;
}

std::string json_array_or_empty(const std::vector<std::string>& items) {
    try {
        Json array = Json::array();
        for (const auto& item : items) array.push_back(item);
        return array.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        // A text that is not UTF-8 cannot be written; the column then says "none".
        return "[]";
    }
}

Json attachment_json(const MailAttachment& attachment) {
    Json out = Json::object();
    out["index"] = attachment.index;
    out["filename"] = attachment.filename;
    out["mime"] = attachment.mime;
    out["size"] = attachment.size;
    out["inline"] = attachment.inline_part;
    out["contentId"] = attachment.content_id ? Json(*attachment.content_id) : Json(nullptr);
    return out;
}

ParsedMail parse_mail(std::string_view raw) {
    ParsedMail mail;
    auto loaded = load_message(raw);
    if (!loaded) return mail;
    GMimeMessage* message = loaded->message.get();

    std::vector<std::string> from;
    collect_addresses(g_mime_message_get_from(message), from);
    if (!from.empty()) mail.from = std::move(from.front());
    collect_addresses(g_mime_message_get_to(message), mail.to);
    collect_addresses(g_mime_message_get_cc(message), mail.cc);
    mail.subject = std::string(trim_white_space(text_or_empty(g_mime_message_get_subject(message))));
    mail.date = rfc3339_date(g_mime_message_get_date(message));

    if (GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message))) {
        int count = g_mime_header_list_get_count(list);
        for (int i = 0; i < count; ++i) {
            GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
            const char* raw_value = g_mime_header_get_raw_value(header);
            std::string_view value = raw_value ? raw_value : "";
            if (!is_valid_utf8(value)) continue;
            mail.headers.emplace_back(text_or_empty(g_mime_header_get_name(header)), unfold_header_value(value));
        }
    }

    Leaves leaves = leaves_of(message);
    if (leaves.text) mail.text = body_text(leaves.text);
    if (leaves.html) mail.html = body_text(leaves.html);
    if (mail.text) {
        mail.snippet = mail_snippet(*mail.text);
    } else if (mail.html) {
        mail.snippet = mail_snippet(html_visible_text(*mail.html));
    }

    std::vector<InlineContent> inline_contents;
    for (std::size_t n = 0; n < leaves.attachments.size(); ++n) {
        GMimeObject* part = leaves.attachments[n];
        MailAttachment attachment;
        attachment.index = static_cast<std::uint32_t>(n);
        attachment.mime = part_mime_type(part);
        attachment.content_id = content_id_of(part);
        const char* disposition = g_mime_object_get_disposition(part);
        attachment.inline_part =
            attachment.content_id && (!g_mime_object_get_header(part, "Content-Disposition") ||
                                      (disposition && iequals(disposition, "inline")));
        attachment.filename = part_file_name(part, attachment.index, attachment.mime);
        if (attachment.content_id && mail.html) {
            // May be inlined into the HTML: the content itself is kept.
            std::string content = decoded_content(part);
            attachment.size = content.size();
            inline_contents.push_back({*attachment.content_id, attachment.mime, std::move(content)});
        } else {
            attachment.size = decoded_size(part);
        }
        mail.attachments.push_back(std::move(attachment));
    }
    if (mail.html) resolve_content_ids(*mail.html, inline_contents, raw.size());
    return mail;
}

std::optional<ExtractedAttachment> extract_mail_attachment(std::string_view raw, std::uint32_t index) {
    auto loaded = load_message(raw);
    if (!loaded) return std::nullopt;
    Leaves leaves = leaves_of(loaded->message.get());
    if (index >= leaves.attachments.size()) return std::nullopt;
    GMimeObject* part = leaves.attachments[index];
    return ExtractedAttachment{part_file_name(part, index, part_mime_type(part)), decoded_content(part)};
}

}  // namespace zolvet::mail_catcher
