// A folder as an SFTP server lists it: each name with the attributes the
// server sends (a size, a time, permission bits with the file type), and
// for a link the attributes of what it points to; read into the file
// manager's entries (sftp_listed_entry, set_entry_attributes, as
// sftp_list_entries does), sorted and written (entry.cpp). Input: the
// folder on the first line, then records of a flag byte, 8 bytes of size,
// 8 of time, 4 of permissions, a name length byte and the name. Every entry
// has a safe UTF-8 name inside the folder, 3 octal digits of permissions
// when the server sent them, and the sorted listing writes as the JSON of
// its entries.
#include <cstring>
#include <string>

#include "core/json.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "ftp/entry.h"
#include "ftp/sftp_connection.h"
#include "fuzz/fuzz.h"

using namespace zolvet;
using namespace zolvet::ftp;

namespace {

template <class T>
T take(const std::uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// A record's flag byte: bits 0-2 say which attributes the listing has, bit 3
// marks a dangling link, bits 4-6 which ones a followed link's target has
// (the same bytes).
constexpr std::size_t kFixed = 1 + 8 + 8 + 4 + 1;

SftpAttributes attributes(std::uint8_t flags, const std::uint8_t* at) {
    SftpAttributes attrs;
    if (flags & 1) attrs.size = take<std::uint64_t>(at);
    if (flags & 2) attrs.mtime = take<std::int64_t>(at + 8);
    if (flags & 4) attrs.permissions = take<std::uint32_t>(at + 16);
    return attrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return 0;
    // The folder comes from the interface, as JSON text: always UTF-8.
    const std::string folder = utf8_lossy(text.substr(0, end));
    std::vector<FtpEntry> entries;
    std::size_t at = end + 1;
    while (at + kFixed <= size) {
        const std::uint8_t* record = data + at;
        const std::uint8_t flags = record[0];
        SftpDirEntry item;
        item.attrs = attributes(flags, record + 1);
        const std::size_t length = std::min<std::size_t>(data[at + kFixed - 1], size - at - kFixed);
        item.name.assign(reinterpret_cast<const char*>(data + at + kFixed), length);
        at += kFixed + length;
        std::optional<FtpEntry> entry = sftp_listed_entry(folder, item);
        if (!entry) {
            FUZZ_CHECK(!is_safe_entry_name(utf8_lossy(item.name)));
            continue;
        }
        FUZZ_CHECK(is_safe_entry_name(entry->name));
        FUZZ_CHECK(is_valid_utf8(entry->name));
        FUZZ_CHECK(entry->path == join_remote_path(folder, entry->name));
        FUZZ_CHECK(entry->size == item.attrs.size.value_or(0));
        if (entry->is_symlink && !(flags & 8)) {
            set_entry_attributes(*entry, attributes(static_cast<std::uint8_t>(flags >> 4), record + 1));
        }
        if (entry->permissions) {
            FUZZ_CHECK(entry->permissions->size() == 3);
            FUZZ_CHECK(entry->permissions->find_first_not_of("01234567") == std::string::npos);
        }
        entries.push_back(std::move(*entry));
    }
    sort_entries(entries);
    for (std::size_t i = 1; i < entries.size(); ++i) FUZZ_CHECK(entries[i - 1].is_dir || !entries[i].is_dir);
    std::optional<Json> written = try_parse_strict(entries_json_text(entries));
    FUZZ_CHECK(written && written->is_array() && written->size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) FUZZ_CHECK((*written)[i] == entry_json(entries[i]));
    return 0;
}
