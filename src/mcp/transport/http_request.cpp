/*
 * Copies a parsed head into the request record, leaving the body fields at their defaults for the
 * reader template to fill, and tells that reader whether to send the interim answer first.
 */
#include "mcp/transport/http_request.h"

#include <boost/beast/http/field.hpp>

namespace zolvet::mcp::detail {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

McpHttpRequest request_from_head(const boost::beast::http::request_header<>& head) {
    McpHttpRequest request;
    request.method = std::string(head.method_string());
    std::string_view target = head.target();
    // Without a "?" the find gives npos and the whole target stays; "/mcp?x=1" becomes "/mcp", and
    // "?x=1" becomes empty and then "/".
    target = target.substr(0, target.find('?'));
    request.path = target.empty() ? "/" : std::string(target);
    for (const auto& field : head) request.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    return request;
}

bool wants_continue(const boost::beast::http::request_header<>& head) {
    auto it = head.find(boost::beast::http::field::expect);
    return it != head.end() && ascii_lower(it->value()) == "100-continue";
}

}  // namespace zolvet::mcp::detail
