// What an FTP server sends for a folder and a file: the LIST transfer's
// bytes split into lines in place (next_listing_line) and read into the file manager's entries, and the SIZE reply
// (size_of_reply, as FtpControl::size reads it). Input: a first byte that
// chooses the reader, then the bytes. Lines are never empty and hold no line
// end; every entry has a safe UTF-8 name inside the listed folder, and the
// sorted listing writes as the JSON of its entries. A SIZE reply gives a
// size only for code 213 and text starting with its digits.
#include <charconv>
#include <string>

#include "core/json.h"
#include "core/utf8_check.h"
#include "ftp/client/control.h"
#include "ftp/client/list_line.h"
#include "ftp/client/reply.h"
#include "ftp/entry.h"
#include "ftp/remote_ops.h"
#include "fuzz/fuzz.h"

using namespace zolvet;
using namespace zolvet::ftp;

namespace {

constexpr std::string_view kFolder = "/srv/ftp/pub";

void check_listing(const std::string& bytes) {
    std::string_view rest = bytes;
    std::size_t lines = 0;
    std::size_t total = 0;
    while (std::optional<std::string_view> line = next_listing_line(rest)) {
        FUZZ_CHECK(line->find('\n') == std::string_view::npos);
        FUZZ_CHECK(line->data() >= bytes.data() && line->data() + line->size() <= bytes.data() + bytes.size());
        if (!line->empty()) ++lines;
        total += line->size();
    }
    FUZZ_CHECK(total <= bytes.size());

    std::vector<FtpEntry> entries = entries_from_listing(bytes, std::string(kFolder), 2026);
    FUZZ_CHECK(entries.size() <= lines);
    for (const FtpEntry& entry : entries) {
        FUZZ_CHECK(is_safe_entry_name(entry.name));
        FUZZ_CHECK(is_valid_utf8(entry.name));
        FUZZ_CHECK(entry.path == join_remote_path(kFolder, entry.name));
    }
    sort_entries(entries);
    for (std::size_t i = 1; i < entries.size(); ++i) FUZZ_CHECK(entries[i - 1].is_dir || !entries[i].is_dir);
    std::optional<Json> written = try_parse_strict(entries_json_text(entries));
    FUZZ_CHECK(written && written->is_array() && written->size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) FUZZ_CHECK((*written)[i] == entry_json(entries[i]));
}

void check_size(std::string_view bytes) {
    ReplyReader reader;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ReplyReader::Step step = reader.feed(line);
        if (step == ReplyReader::Step::Invalid) return;
        if (step != ReplyReader::Step::Done) continue;
        FtpReply reply = reader.take();
        std::uint64_t expected = 0;
        auto [at, ec] = std::from_chars(reply.text.data(), reply.text.data() + reply.text.size(), expected);
        const bool valid = reply.code == 213 && ec == std::errc() && at != reply.text.data();
        try {
            std::uint64_t size = size_of_reply(reply);
            FUZZ_CHECK(valid && size == expected);
        } catch (const FtpError& e) {
            FUZZ_CHECK(!valid);
            FUZZ_CHECK(std::string_view(e.what()) == "Response contains an invalid syntax");
        }
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
    if (data[0] & 1) check_size(bytes);
    else check_listing(std::string(bytes));
    return 0;
}
