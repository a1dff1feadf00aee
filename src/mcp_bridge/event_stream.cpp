/*
 * Turns the bytes of a Server-Sent Events body into output lines. pump_event_stream reads pieces
 * and passes them to the parser's feed, which returns the events they completed; each is made into
 * output text, compared with the message's id until an answer has been seen, and written. When the
 * body ends, fails or holds too much unfinished data without such an answer, one error line closes
 * the relay.
 */
#include "mcp_bridge/event_stream.h"

#include "core/utf8.h"
#include "mcp_bridge/errors.h"

namespace zolvet::mcp_bridge {

namespace {

std::optional<Json> parse_json(std::string_view text) {
    try {
        return parse_request_json(text).value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<std::string> EventStreamParser::feed(std::string_view bytes) {
    std::vector<std::string> events;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A CR ends its line at once, so an LF right after it, even in the next piece, must be
        // skipped or it would count as an empty line. For "data: a\r\n\r\n" the second CR delivers
        // "a".
        if (after_cr_) {
            after_cr_ = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        std::size_t end = bytes.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            line_.append(bytes.substr(i));
            break;
        }
        line_.append(bytes.substr(i, end - i));
        after_cr_ = bytes[end] == '\r';
        end_line(events);
        i = end + 1;
    }
    return events;
}

void EventStreamParser::end_line(std::vector<std::string>& events) {
    // Decoded only once the line is whole, so a character split between two reads is not damaged.
    std::string text = utf8_lossy(line_);
    line_.clear();
    if (text.empty()) {
        // A blank line with no data pending makes no event; an empty "data:" line does add an
        // entry and so makes one.
        if (pending_.empty()) return;
        std::string data;
        data.reserve(pending_bytes_ + pending_.size());
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (i > 0) data.push_back('\n');
            data += pending_[i];
        }
        pending_.clear();
        pending_bytes_ = 0;
        events.push_back(std::move(data));
        return;
    }
    if (text.front() == ':') return;
    std::string_view field = text;
    std::string_view value;
    if (std::size_t colon = field.find(':'); colon != std::string_view::npos) {
        value = field.substr(colon + 1);
        field = field.substr(0, colon);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field != "data") return;
    pending_bytes_ += value.size();
    pending_.emplace_back(value);
}

bool answers_message(std::string_view output_text, const Json& id) {
    std::optional<Json> value = parse_json(output_text);
    // A request from the endpoint may happen to use the same id; its method tells it apart.
    if (!value || !value->is_object() || value->contains("method")) return false;
    auto found = value->find("id");
    return found != value->end() && json_equal(*found, id);
}

std::string event_output_text(std::string_view data) {
    if (std::optional<Json> value = parse_json(data)) return to_compact(*value);
    return flatten_to_line(data);
}

void pump_event_stream(BodySource& body, OutputWriter& out, const Json& id) {
    EventStreamParser parser;
    bool answered = id.is_null();
    std::string buffer(kRelayReadSize, '\0');
    for (;;) {
        ssize_t got = body.read(buffer.data(), buffer.size());
        if (got <= 0) break;
        std::vector<std::string> events = parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        for (const std::string& data : events) {
            std::string text = event_output_text(data);
            if (!answered && answers_message(text, id)) answered = true;
            if (!write_message_line(out, text)) return;
        }
        // Completed events are already written; only the unfinished rest counts here.
        if (parser.held_bytes() > kMaxHeldEventBytes) break;
    }
    if (!answered) write_message_line(out, jsonrpc_error_line(id, kBridgeErrorCode, kStreamClosed));
}

}  // namespace zolvet::mcp_bridge
