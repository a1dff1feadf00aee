// multipart/form-data bodies (RFC 7578). Parts carry no content type of
// their own; names and file names are escaped as browsers do.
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
};

// A fresh random boundary.
std::string new_form_boundary();

// The whole body, parts in order, closed by the final boundary.
std::string encode_multipart_form(const std::vector<FormField>& fields, std::string_view boundary);

}  // namespace zolvet::http
