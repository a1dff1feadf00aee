/*
 * Writes, finds and deletes a desktop entry in an autostart folder, and reads or clears the on/off
 * keys inside it. Presence and choice are separate: is_enabled looks only at the file,
 * read_startup_approved only at the keys. LaunchAtLogin fixes the entry path when constructed and
 * builds the entry from nothing, while the free functions parse an existing one. Both ways of
 * writing go through write_file_atomically.
 */
#include "platform/autostart/autostart.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/error.h"

namespace zolvet::autostart {
namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr const char* kHidden = "Hidden";
constexpr const char* kGnomeEnabled = "X-GNOME-Autostart-enabled";

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};

// Loads the entry keeping comments and translations, so a rewrite changes
// only what we mean to change. nullptr when it cannot be read or parsed.
KeyFile load(const std::filesystem::path& entry) {
    KeyFile file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file.get(), entry.c_str(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   &error)) {
        // The caller owns a GError that GLib has set and must free it.
        g_clear_error(&error);
        return nullptr;
    }
    return file;
}

// A boolean key of the entry group; nullopt when missing or not a boolean.
std::optional<bool> boolean_key(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
    // The call returns FALSE both for a stored false and for a failure, so only the error tells
    // them apart.
    if (error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return value != FALSE;
}

std::string to_data(GKeyFile* file) {
    gsize length = 0;
    // The text is allocated by GLib and has to go back through g_free.
    std::unique_ptr<char, GFree> data(g_key_file_to_data(file, &length, nullptr));
    return std::string(data.get(), length);
}

// Quoting of one Exec argument (desktop entry format, "The Exec key").
std::string quote_exec_argument(std::string_view arg) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty argument becomes "" in quotes, since it would otherwise vanish from the command
    // line. A % alone needs no quotes: 50% becomes 50%%.
    bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    if (quote) out.push_back('"');
    for (char c : arg) {
        if (c == '%') {
            out += "%%";  // a lone % would start a field code
            continue;
        }
        // All four characters are also in kReserved, so an argument holding one is always quoted:
        // a$b becomes "a\$b".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
        out.push_back(c);
    }
    if (quote) out.push_back('"');
    return out;
}

}  // namespace

std::filesystem::path user_autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as is an empty one.
    if (config && *config == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config" / "autostart";
}

// entry_ is declared last and so initialized last; it must use the member app_name_, because the
// parameter has been moved from by then.
LaunchAtLogin::LaunchAtLogin(std::filesystem::path dir, std::string app_name, std::filesystem::path executable,
                             std::vector<std::string> args)
    : app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      entry_(std::move(dir) / (app_name_ + ".desktop")) {}

std::string LaunchAtLogin::exec_line() const {
    std::string line = quote_exec_argument(executable_.string());
    for (const auto& a : args_) {
        line.push_back(' ');
        line += quote_exec_argument(a);
    }
    return line;
}

std::optional<bool> LaunchAtLogin::is_enabled() const {
    std::error_code ec;
    auto status = std::filesystem::status(entry_, ec);
    // A missing entry is a plain "no", while another error, such as a folder that may not be
    // searched, leaves the answer unknown. A directory of that name also counts as "no".
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return std::filesystem::is_regular_file(status);
}

void LaunchAtLogin::enable() const {
    // Starting from an empty key file means that nothing of an existing entry survives, so
    // enabling also drops a stored Hidden or X-GNOME-Autostart-enabled.
    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), kGroup, "Type", "Application");
    g_key_file_set_string(file.get(), kGroup, "Version", "1.0");
    g_key_file_set_string(file.get(), kGroup, "Name", app_name_.c_str());
    // GLib escapes backslashes once more when it stores a string, so the \$ of a quoted argument
    // stands in the file as \\$. Readers undo the two levels in turn.
    g_key_file_set_string(file.get(), kGroup, "Exec", exec_line().c_str());
    g_key_file_set_boolean(file.get(), kGroup, "Terminal", FALSE);
    g_key_file_set_boolean(file.get(), kGroup, "StartupNotify", FALSE);
    try {
        // The folder may not exist yet, and the write below needs it.
        std::filesystem::create_directories(entry_.parent_path());
        write_file_atomically(entry_, to_data(file.get()));
    } catch (const std::exception& e) {
        throw Error(fmt::format("cannot write {}: {}", entry_.string(), e.what()));
    }
}

void LaunchAtLogin::disable() const {
    std::error_code ec;
    std::filesystem::remove(entry_, ec);
    if (ec) throw Error(fmt::format("cannot remove {}: {}", entry_.string(), ec.message()));
}

std::optional<std::string> read_startup_approved(const std::filesystem::path& entry) {
    KeyFile file = load(entry);
    if (!file) return std::nullopt;
    std::optional<bool> hidden = boolean_key(file.get(), kHidden);
    std::optional<bool> enabled = boolean_key(file.get(), kGnomeEnabled);
    if (!hidden && !enabled) return std::nullopt;
    // Either key alone can switch the entry off: Hidden=false with X-GNOME-Autostart-enabled=false
    // gives "\x03". A missing key counts as on, so X-GNOME-Autostart-enabled=true alone gives
    // "\x02".
    bool switched_off = hidden.value_or(false) || !enabled.value_or(true);
    return std::string(1, switched_off ? '\x03' : '\x02');
}

bool clear_startup_approved(const std::filesystem::path& entry) {
    KeyFile file = load(entry);
    if (!file) return false;
    // Two separate statements, because joining the calls with || would skip the second key once
    // the first was removed. A missing key only yields false, so no error is collected.
    bool removed_hidden = g_key_file_remove_key(file.get(), kGroup, kHidden, nullptr);
    bool removed_enabled = g_key_file_remove_key(file.get(), kGroup, kGnomeEnabled, nullptr);
    // With neither key present there is nothing to clear; the file stays untouched and the answer
    // is still true.
    if (!removed_hidden && !removed_enabled) return true;
    try {
        write_file_atomically(entry, to_data(file.get()));
    } catch (const std::exception&) {
        return false;  // shows in the status that follows
    }
    return true;
}

}  // namespace zolvet::autostart
