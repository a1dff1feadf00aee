// multipart/form-data bodies (RFC 7578). A part carries a content type only
// when it names one; names and file names are escaped as browsers do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::http {

// A field of a multipart form; a file field carries a file name.
struct FormField {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;  // written as the part's Content-Type when given
};

// A fresh random boundary.
std::string new_form_boundary();

// The whole body, parts in order, closed by the final boundary.
std::string encode_multipart_form(const std::vector<FormField>& fields, std::string_view boundary);
// The same, taking the fields: the body is built inside the first field's
// own buffer, so a large first part (a file) is not copied again when that
// buffer has room for the form's framing.
std::string encode_multipart_form(std::vector<FormField>&& fields, std::string_view boundary);

}  // namespace zolvet::http
