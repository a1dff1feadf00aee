#include "sync/db/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/remove_below.h"
#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "lib/app.h"
#include "sync/db/private_files.h"

namespace zolvet::sync {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// Reads device.json as a DeviceJson: an object whose only known member is
// lastUserId. Other members are skipped whatever they hold (a file written
// by a newer version may repeat them); lastUserId given twice is an error.
class DeviceFileReader : public nlohmann::json_sax<Json> {
public:
    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        at_last_user_ = depth_ == 1 && k == "lastUserId";
        if (at_last_user_ && seen_last_user_) return false;
        seen_last_user_ = seen_last_user_ || at_last_user_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::optional<std::string> last_user() const { return bad_ ? std::nullopt : last_user_; }

private:
    bool value(const Json& v) {
        if (depth_ == 0) bad_ = true;  // the file must hold an object
        if (depth_ == 1 && at_last_user_) {
            at_last_user_ = false;
            if (v.is_string()) last_user_ = v.get<std::string>();
            else if (!v.is_null()) bad_ = true;
        }
        return !bad_;
    }
    bool open(bool object) {
        if (depth_ == 0 && !object) return false;
        if (depth_ == 1 && at_last_user_) return false;  // neither a string nor null
        // Same nesting limit as every other JSON the program reads.
        return ++depth_ <= 128;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool at_last_user_ = false;
    bool seen_last_user_ = false;
    bool bad_ = false;
    std::optional<std::string> last_user_;
};

}  // namespace

bool is_safe_account_id(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id == kLocalFolder) return false;
    for (char c : id) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

bool is_plain_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

bool is_account_id(std::string_view id) { return is_safe_account_id(id) && is_plain_folder_name(id); }

void check_account_id(std::string_view id) {
    if (!is_account_id(id)) {
        throw Error("invalid account id " + to_compact(Json(std::string(id))) +
                    ": an account id must be one plain folder name (not empty, \".\", \"..\" or \"_local\", "
                    "without \"/\", \"\\\", \":\" or control characters, and not ending with \".\" or a blank)");
    }
}

fs::path account_root_dir(const fs::path& data_dir, std::string_view account_id) {
    // Looser than check_account_id: a folder an older version made (say
    // "u.") stays reachable, and so purgeable.
    if (!is_safe_account_id(account_id)) {
        throw Error("invalid account id " + to_compact(Json(std::string(account_id))) +
                    ": an account id must be one folder name (not empty, \".\", \"..\" or \"_local\", "
                    "and without \"/\", \"\\\" or NUL)");
    }
    return data_dir / kUsersFolder / std::string(account_id);
}

fs::path account_db_path(const fs::path& data_dir, const SyncTarget& target) {
    fs::path folder = target ? account_root_dir(data_dir, *target) : data_dir / kUsersFolder / kLocalFolder;
    return folder / kDbFileName;
}

fs::path current_account_dir(lib::App& app) {
    const fs::path& data_dir = app.paths().data_dir;
    if (data_dir.empty()) throw Error("App data path unavailable: no local data folder is known");
    std::string folder(kLocalFolder);
    if (auto db = app.state<SyncDb>()) {
        // A stored target was checked when it became the target; check again
        // so a bad id can never leave users/.
        if (auto account = current_sync_account(*db); account && is_safe_account_id(*account)) folder = *account;
    }
    fs::path dir = data_dir / kUsersFolder / folder;
    std::error_code ec;
    create_private_dirs(dir, ec);
    if (ec) throw Error("Failed to create account directory: " + ec.message());
    return dir;
}

fs::path current_account_subdir(lib::App& app, const fs::path& relative) {
    const fs::path base = current_account_dir(app);
    std::error_code ec;
    open_private_dirs_below(base, relative, MissingDirs::Fail, ec);
    // Only a link is refused here: a missing folder is made by the writer
    // that needs it, and a file in a folder's place fails there in its words.
    if (ec == std::errc::too_many_symbolic_link_levels) {
        throw Error("Failed to open account folder " + relative.string() + ": " + ec.message());
    }
    return base / relative;
}

void write_device_json(const fs::path& data_dir, const std::optional<std::string>& last_user_id) {
    std::string text = "{}";
    if (last_user_id) text = "{\n  \"lastUserId\": " + to_compact(Json(*last_user_id)) + "\n}";

    fs::path target = data_dir / kDeviceFileName;
    fs::path parent = target.parent_path();
    if (parent.empty()) throw Error("device.json path has no parent dir");
    std::error_code ec;
    create_private_dirs(parent, ec);
    if (ec) throw Error("device.json dir create failed: " + ec.message());

    // It names the last account: private like the account folders. The
    // fixed "device.json.tmp" of earlier versions goes.
    fs::path legacy = target;
    std::error_code ignored;
    remove_below(parent, legacy.replace_extension(".json.tmp").filename(), RemoveFolders::Never, ignored);
    std::optional<AtomicFile> out;
    try {
        out.emplace(target, kPrivateFileMode);
        out->write(text);
    } catch (const std::system_error& e) {
        throw Error("device.json write failed: " + errno_text(e.code().value()));
    }
    try {
        out->commit();
    } catch (const AtomicFileRenameError& e) {
        throw Error("device.json swap failed: " + errno_text(e.code().value()));
    } catch (const std::system_error& e) {
        throw Error("device.json write failed: " + errno_text(e.code().value()));
    }
}

std::optional<std::string> read_device_last_user(const fs::path& data_dir) {
    std::string text;
    try {
        // Ours alone and a few hundred bytes: a link, a FIFO, a device or a
        // file past the bound counts as missing, and never holds start-up.
        text = read_bounded_file(data_dir / kDeviceFileName, kDeviceFileReadLimit, FileLinks::Refuse);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    DeviceFileReader reader;
    bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::nullopt;
    return reader.last_user();
}

fs::path sidecar_path(const fs::path& db_path) { return with_suffix(db_path, ".keyparams"); }

fs::path copying_marker_path(const fs::path& db_path) { return with_suffix(db_path, ".copying"); }

fs::path copied_marker_path(const fs::path& db_path) { return with_suffix(db_path, ".copied"); }

bool sidecar_exists(const fs::path& db_path) {
    std::error_code ec;
    return fs::exists(sidecar_path(db_path), ec);
}

void remove_sidecar(const fs::path& db_path) noexcept {
    std::error_code ec;
    remove_below(db_path.parent_path(), sidecar_path(db_path).filename(), RemoveFolders::Never, ec);
}

}  // namespace zolvet::sync
