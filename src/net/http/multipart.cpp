#include "net/http/multipart.h"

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

// "--<boundary>", the part's disposition and content type, and the blank line.
std::string part_head(const FormField& field, std::string_view boundary) {
    std::string head = "--";
    head += boundary;
    head += "\r\nContent-Disposition: form-data; name=\"";
    head += escape_quoted(field.name);
    head += '"';
    if (field.file_name) {
        head += "; filename=\"";
        head += escape_quoted(*field.file_name);
        head += '"';
    }
    if (field.content_type) {
        // CR and LF would start a header of their own: they never reach the head.
        head += "\r\nContent-Type: ";
        for (char c : *field.content_type) {
            if (c != '\r' && c != '\n') head += c;
        }
    }
    head += "\r\n\r\n";
    return head;
}

std::size_t part_size(const FormField& field, std::string_view boundary) {
    std::size_t size = boundary.size() + field.name.size() * 3 + field.data.size() + 64;
    if (field.file_name) size += field.file_name->size() * 3 + 16;
    if (field.content_type) size += field.content_type->size() + 16;
    return size;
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
    std::vector<FormField> copy = fields;
    return encode_multipart_form(std::move(copy), boundary);
}

std::string encode_multipart_form(std::vector<FormField>&& fields, std::string_view boundary) {
    std::string body;
    if (!fields.empty()) {
        // The first part's bytes stay in their own buffer: its head goes in
        // front of them (a move within the buffer when it has the room),
        // so a large file part is never copied into a second one.
        FormField& first = fields.front();
        std::string head = part_head(first, boundary);
        body = std::move(first.data);
        std::size_t size = body.size() + head.size() + boundary.size() + 8;
        for (std::size_t i = 1; i < fields.size(); ++i) size += part_size(fields[i], boundary);
        if (body.capacity() < size) {
            std::string grown;
            grown.reserve(size);
            grown.append(head).append(body);
            body = std::move(grown);
        } else {
            body.insert(0, head);
        }
        body += "\r\n";
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
        body += part_head(fields[i], boundary);
        body += fields[i].data;
        body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

}  // namespace zolvet::http
