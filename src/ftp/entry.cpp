/*
 * Turns folder entries into JSON, puts them in display order, and checks and joins remote names.
 * One JSON writer builds a tree for a single entry and the other appends a whole listing to a
 * string, so a new field has to be added to both. sort_entries gets its keys from lower_case_full,
 * which handles ASCII names itself and leaves the rest to ICU. The functions share no state.
 */
#include "ftp/entry.h"

#include <algorithm>

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zolvet::ftp {

Json entry_json(const FtpEntry& entry) {
    Json out = Json::object();
    out["name"] = entry.name;
    out["path"] = entry.path;
    out["isDir"] = entry.is_dir;
    out["size"] = entry.size;
    out["mtime"] = entry.mtime ? Json(*entry.mtime) : Json(nullptr);
    out["permissions"] = entry.permissions ? Json(*entry.permissions) : Json(nullptr);
    out["isSymlink"] = entry.is_symlink;
    return out;
}

namespace {

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the < 0x20 test;
        // the cast keeps UTF-8 bytes out of the escape branch, so they are copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\') {
            append_json_escape(out, byte);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace

std::string entries_json_text(const std::vector<FtpEntry>& entries) {
    // A large folder is written without building a JSON tree of it.
    std::string out;
    // An estimate of 128 bytes per entry plus the two brackets, to spare regrowth; longer entries
    // still fit, since the string grows.
    out.reserve(entries.size() * 128 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FtpEntry& e = entries[i];
        if (i) out.push_back(',');
        out += "{\"name\":";
        append_string(out, e.name);
        out += ",\"path\":";
        append_string(out, e.path);
        out += e.is_dir ? ",\"isDir\":true" : ",\"isDir\":false";
        out += ",\"size\":";
        out += std::to_string(e.size);
        out += ",\"mtime\":";
        out += e.mtime ? std::to_string(*e.mtime) : "null";
        out += ",\"permissions\":";
        if (e.permissions) {
            append_string(out, *e.permissions);
        } else {
            out += "null";
        }
        out += e.is_symlink ? ",\"isSymlink\":true}" : ",\"isSymlink\":false}";
    }
    out.push_back(']');
    return out;
}

std::string lower_case_full(std::string_view text) {
    // ASCII text maps byte by byte; only other text needs ICU.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // The root locale's full mapping: one code point may become several, and
    // a capital sigma at a word's end becomes the final sigma.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Each key is computed once instead of in every comparison, and the entries are moved into the
// keyed list and back, not copied. File "b", folder "Z" and file "A" come out as Z, A, b.
void sort_entries(std::vector<FtpEntry>& entries) {
    struct Keyed {
        std::string key;
        FtpEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (FtpEntry& e : entries) {
        std::string key = lower_case_full(e.name);
        keyed.push_back({std::move(key), std::move(e)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return a.key < b.key;  // std::string compares as unsigned bytes
    });
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

bool is_safe_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the
    // view would end before it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // A letter followed by a colon is enough, whatever comes after: "a:b" is refused, "1:b"
    // passes.
    if (name.size() >= 2 && name[1] == ':') {
        char c = name[0];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
    }
    return true;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
    std::string_view base = folder;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // base is empty for "" and for a folder made of slashes alone: "" with "x" gives "x", "/" with
    // "x" gives "/x". Otherwise "/srv//" with "x" gives "/srv/x".
    if (base.empty()) return folder.empty() ? std::string(name) : "/" + std::string(name);
    std::string out(base);
    out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace zolvet::ftp
