#include "http/multipart.h"

#include <array>
#include <cstdint>

#include "core/uuid.h"

namespace zolvet::http {
namespace {

// As the HTML standard encodes names in form data: '"', CR and LF escaped.
std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string new_form_boundary() {
    std::array<std::uint8_t, 16> random{};
    random_bytes(random.data(), random.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "zolvet-form-";
    for (std::uint8_t b : random) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string encode_multipart_form(const std::vector<FormField>& fields, std::string_view boundary) {
    std::string body;
    // Sized once: a large file part is copied a single time, never regrown.
    std::size_t size = boundary.size() + 8;
    for (const auto& field : fields) {
        size += boundary.size() + field.name.size() * 3 + field.data.size() + 64;
        if (field.file_name) size += field.file_name->size() * 3 + 16;
        if (field.content_type) size += field.content_type->size() + 16;
    }
    body.reserve(size);
    for (const auto& field : fields) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=\"";
        body += escape_quoted(field.name);
        body += '"';
        if (field.file_name) {
            body += "; filename=\"";
            body += escape_quoted(*field.file_name);
            body += '"';
        }
        if (field.content_type) {
            // CR and LF would start a header of their own: they never reach the head.
            body += "\r\nContent-Type: ";
            for (char c : *field.content_type) {
                if (c != '\r' && c != '\n') body += c;
            }
        }
        body += "\r\n\r\n";
        body += field.data;
        body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

}  // namespace zolvet::http
