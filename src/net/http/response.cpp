/*
 * Builds the JSON record that describes a response. The received head is first filtered into a
 * header map and a content type; a common record with every basic key preset is then completed in
 * one of two ways. A streamed response gets only its timing and a flag, while a collected body is
 * placed in a file reference, Base64 or text, depending on where it is held and whether it is
 * binary.
 */
#include "net/http/response.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/base64.h"
#include "core/utf8.h"
#include "net/http/reason_phrase.h"
#include "net/http/response_body.h"

namespace zolvet::http {
namespace {

// Tab and printable ASCII only; one other byte rules out the whole value. An empty value passes.
bool storable_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// A name is stored by the same measure as a value, without the blanks a
// name cannot hold: a byte past ASCII ("set-cookie\xe9") is no header name,
// and as a key of the record it would not even be text.
bool storable_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c > 32 && c <= 126;
    });
}

// Drops parameters, case and outer blanks: " Text/HTML ; charset=utf-8" becomes "text/html".
// Without a ";" the whole string is used.
std::string media_type(std::string_view content_type) {
    std::string lower(content_type.substr(0, content_type.find(';')));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!lower.empty() && space(lower.back())) lower.pop_back();
    std::size_t first = 0;
    while (first < lower.size() && space(lower[first])) ++first;
    return lower.substr(first);
}

// The presets keep these keys present in every record, whichever branch fills them later.
Json record_head(long status, ResponseHeaders headers) {
    Json out = Json::object();
    out["status"] = static_cast<std::uint16_t>(status);
    out["status_text"] = reason_phrase(status);
    out["headers"] = std::move(headers.map);
    out["data"] = "";
    out["time"] = 0;
    out["size"] = 0;
    out["temp_file"] = nullptr;
    return out;
}

// Rounds down: 1.9 ms gives 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

ResponseHeaders response_headers(const ResponseHead& head) {
    ResponseHeaders out;
    for (const auto& [name, value] : head.fields) {
        if (!storable_name(name) || !storable_value(value)) continue;
        // When a name comes twice, the later value replaces the earlier one.
        out.map[name] = value;
    }
    // The key is matched exactly and nothing here changes case, so names must arrive in lower case
    // for the content type to be found.
    if (auto it = out.map.find("content-type"); it != out.map.end()) out.content_type = it->get<std::string>();
    return out;
}

bool is_binary_media_type(std::string_view content_type) {
    const std::string type = media_type(content_type);
    // SVG is XML text, so it is the one image type not treated as binary.
    if (type.starts_with("image/")) return type != "image/svg+xml";
    if (type.starts_with("audio/") || type.starts_with("video/") || type.starts_with("font/")) return true;
    static constexpr std::string_view kBinary[] = {
        "application/pdf",
        "application/zip",
        "application/gzip",
        "application/wasm",
        "application/x-tar",
        "application/x-gzip",
        "application/msword",
        "application/vnd.ms-excel",
        "application/x-7z-compressed",
        "application/x-rar-compressed",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    };
    // Whole-name match; a type not listed counts as text here, and response_record() still checks
    // the bytes.
    return std::find(std::begin(kBinary), std::end(kBinary), type) != std::end(kBinary);
}

Json streamed_response_record(long status, ResponseHeaders headers, std::chrono::milliseconds elapsed) {
    Json out = record_head(status, std::move(headers));
    out["time"] = static_cast<std::uint64_t>(elapsed.count());
    out["streaming"] = true;
    return out;
}

Json response_record(long status, ResponseHeaders headers, const BodyCollector& body, bool binary_by_type,
                     Clock::time_point start) {
    Json out = record_head(status, std::move(headers));
    // Either sign is enough: a body declared as text but not valid UTF-8 is handled as binary.
    const bool binary = binary_by_type || !body.valid_utf8();
    out["size"] = body.size();
    if (body.spooled()) {
        // A path may hold bytes that are not UTF-8, while a JSON string must be text.
        out["temp_file"] = utf8_lossy(body.spool_path().native());
        if (binary) out["temp_file_binary"] = true;
    } else if (binary) {
        // Tested before the size limit, so a binary body in memory goes out whole and "data" stays
        // empty.
        out["data_base64"] = encode_base64(body.memory());
    } else if (body.size() > kSpoolThreshold) {
        // The spool could not be written: show the start of the body.
        std::string_view shown(body.memory().data(), kSpoolThreshold);
        // The cut can fall inside a multi-byte character, which the lossy conversion absorbs;
        // "size" still gives the full length.
        out["data"] = utf8_lossy(shown) + fmt::format("\n\n[--- Response truncated: showing first {} of {} bytes ---]",
                                                      kSpoolThreshold, body.size());
    } else {
        out["data"] = utf8_lossy(body.memory());
    }
    // Taken last, so the time includes encoding the body.
    out["time"] = elapsed_ms(start);
    return out;
}

}  // namespace zolvet::http
