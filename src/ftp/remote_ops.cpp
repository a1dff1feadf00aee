/*
 * Carries out the remote pane's commands, over SFTP when the session has that channel and
 * otherwise with FTP control commands. A command reads its arguments, finds the session by
 * connection id and gives a local body to run_on_session, which runs it under the session's lock.
 * The bodies turn a failed request into an Error naming the operation and path, which leaves the
 * session usable. An exception of an unexpected type poisons the session in with_ftp_session and
 * comes back as a "task failed" text.
 */
#include "ftp/remote_ops.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8.h"
#include "ftp/client/list_line.h"
#include "lib/dispatcher.h"

namespace zolvet::ftp {

namespace asio = boost::asio;

namespace {

// Runs a command's work on its session, turning a fault into the command's
// "<op> task failed: " text.
template <class F>
auto run_on_session(SessionHandle session, std::string_view operation, F& body) -> decltype(body(*session)) {
    // The body is held by reference, so it must live until this coroutine ends; the callers keep
    // it as a named local and await the result. An Error already has its final wording and passes
    // unchanged, while other standard exceptions are wrapped after with_ftp_session has let go of
    // the lock.
    try {
        co_return co_await with_ftp_session(std::move(session), body);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(task_failed(operation, e));
    }
}

std::string failed_text(std::string_view what, std::string_view path, std::string_view detail) {
    return fmt::format("{} {} failed: {}", what, path, detail);
}

std::string failed(std::string_view what, std::string_view path, const FtpError& e) {
    return failed_text(what, path, e.what());
}

// Lists `folder` whole (before anything is deleted, so no nested listing
// overlaps a data transfer), then deletes depth first; the first failure
// ends the walk. The listings of the folders open on the way down are kept
// at once, so together they get one listing's bound (`room`): a server that
// nests folders without end, each with a large listing, is refused.
asio::awaitable<void> ftp_remove_tree(FtpControl& control, std::string folder,
                                      std::size_t room = kMaxListingBytes) {
    std::string listing;
    try {
        listing = co_await control.list(folder, room);
    } catch (const FtpError& e) {
        throw Error(failed("list", folder, e));
    }
    int year = current_utc_year();
    // The lines are views into `listing`, which therefore has to stay alive and unchanged until
    // the loop ends, across the nested calls too.
    std::string_view rest = listing;
    while (std::optional<std::string_view> line = next_listing_line(rest)) {
        std::optional<ListLine> parsed = parse_list_line(*line, year);
        // A skipped entry stays on the server, so removing its folder then depends on the server
        // accepting an RMD while the entry is still there.
        if (!parsed || !is_safe_entry_name(parsed->name)) continue;
        // The name is sent back with the bytes the server gave. The U+FFFD replacement used for
        // display in entries_from_listing would name a different file.
        std::string child = join_remote_path(folder, parsed->name);
        if (parsed->kind == ListKind::Dir) {
            // With a room of 1000 and a listing of 300 bytes here, each subfolder gets 700;
            // siblings don't add up, as a subfolder's listing is freed on return. The subtraction
            // is unsigned and relies on list() never returning more than `room`.
            co_await ftp_remove_tree(control, child, room - listing.size());
            continue;
        }
        // Links are removed as files: the folder a link names is never entered.
        std::string dele = "DELE " + child;
        try {
            co_await control.command(dele);
        } catch (const FtpError& e) {
            throw Error(failed("delete", child, e));
        }
    }
    // Sent last, once the loop has dealt with the contents.
    std::string rmd = "RMD " + folder;
    try {
        co_await control.command(rmd);
    } catch (const FtpError& e) {
        throw Error(failed("rmdir", folder, e));
    }
}

}  // namespace

// Recent files in ls-style listings carry a month, day and time but no year, which is why the
// parser is handed the current one.
std::vector<FtpEntry> entries_from_listing(std::string_view listing, const std::string& folder, int current_year) {
    std::vector<FtpEntry> out;
    std::string_view rest = listing;
    while (std::optional<std::string_view> line = next_listing_line(rest)) {
        std::optional<ListLine> parsed = parse_list_line(*line, current_year);
        if (!parsed) continue;
        // A name that is not UTF-8 (a server in another code page) is listed
        // with U+FFFD in place of its invalid bytes, not failing the listing.
        std::string name = utf8_lossy(parsed->name);
        // Tested after the replacement of invalid bytes, so the name that is checked is exactly
        // the one shown and joined into the path.
        if (!is_safe_entry_name(name)) continue;
        FtpEntry entry;
        entry.path = join_remote_path(folder, name);
        entry.name = std::move(name);
        entry.is_dir = parsed->kind == ListKind::Dir;
        entry.is_symlink = parsed->kind == ListKind::Link;
        entry.size = parsed->size;
        // A negative time means the line gave none, and the entry's own default stays. Zero is
        // kept as a real time, the start of 1970.
        if (parsed->mtime >= 0) entry.mtime = parsed->mtime;
        out.push_back(std::move(entry));
    }
    return out;
}

// Tries the listing with hidden files first when asked to, then falls back to the plain one. If
// both fail, the caller sees the error of the plain request.
asio::awaitable<std::vector<FtpEntry>> ftp_list_entries(FtpSession& session, std::string path, bool show_hidden) {
    std::string listing;
    // Kept apart from the text because an empty listing is a valid answer for an empty folder and
    // must not cause a second request.
    bool listed = false;
    if (show_hidden) {
        // For "/srv" the argument becomes "-a /srv", which servers that pass it to ls read as a
        // flag.
        std::string hidden = "-a " + path;
        try {
            listing = co_await session.ftp->list(hidden);
            listed = true;
        } catch (const FtpError&) {
            // Servers that refuse "-a" still give their plain listing.
        }
    }
    if (!listed) listing = co_await session.ftp->list(path);
    co_return entries_from_listing(listing, path, current_utc_year());
}

asio::awaitable<lib::RawJson> ftp_list_dir(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto path = in.arg<std::string>("path");
    // Affects FTP alone; the SFTP branch passes no such choice on.
    bool show_hidden = in.opt<bool>("showHidden").value_or(false);
    SessionHandle session = get_ftp_session(conn_id);
    // Capturing by reference works because the locals live in this coroutine's frame, which stays
    // until the awaited run is over. The other commands rely on the same.
    auto body = [&](FtpSession& s) -> asio::awaitable<lib::RawJson> {
        std::vector<FtpEntry> entries;
        if (s.sftp) {
            entries = co_await sftp_list_entries(*s.sftp, path);
        } else {
            try {
                entries = co_await ftp_list_entries(s, path, show_hidden);
            } catch (const FtpError& e) {
                throw Error(failed("list", path, e));
            }
        }
        sort_entries(entries);
        co_return lib::RawJson{entries_json_text(entries)};
    };
    co_return co_await run_on_session(session, "list", body);
}

asio::awaitable<Json> ftp_mkdir(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto path = in.arg<std::string>("path");
    SessionHandle session = get_ftp_session(conn_id);
    auto body = [&](FtpSession& s) -> asio::awaitable<Json> {
        if (s.sftp) {
            try {
                // Asks for rwxr-xr-x. The FTP branch has no counterpart, since MKD carries no
                // mode.
                co_await s.sftp->mkdir(path, 0755);
            } catch (const SftpError& e) {
                throw Error(fmt::format("mkdir {} failed: {}", path, e.what()));
            }
            co_return nullptr;
        }
        std::string line = "MKD " + path;
        try {
            co_await s.ftp->command(line);
        } catch (const FtpError& e) {
            throw Error(failed("mkdir", path, e));
        }
        co_return nullptr;
    };
    co_return co_await run_on_session(session, "mkdir", body);
}

asio::awaitable<Json> ftp_rename(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto from = in.arg<std::string>("from");
    auto to = in.arg<std::string>("to");
    SessionHandle session = get_ftp_session(conn_id);
    auto body = [&](FtpSession& s) -> asio::awaitable<Json> {
        if (s.sftp) {
            try {
                co_await s.sftp->rename(from, to);
            } catch (const SftpError& e) {
                throw Error(fmt::format("rename {} -> {} failed: {}", from, to, e.what()));
            }
            co_return nullptr;
        }
        std::string rnfr = "RNFR " + from;
        std::string rnto = "RNTO " + to;
        // A target refused only after RNFR was accepted would leave the server waiting with half a
        // rename.
        try {
            // Both lines are checked before RNFR goes out.
            refuse_line_break(rnto);
            FtpReply accepted = co_await s.ftp->command(rnfr);
            // 350 says the server now waits for RNTO. Any other code, even one that reports
            // success, means it does not, so the rename stops here and goes through the same catch
            // as a refused command.
            if (accepted.code != 350) {
                throw FtpError(fmt::format("Invalid response: [{}] {}", accepted.code, accepted.text));
            }
            co_await s.ftp->command(rnto);
        } catch (const FtpError& e) {
            throw Error(fmt::format("rename {} -> {} failed: {}", from, to, e.what()));
        }
        co_return nullptr;
    };
    co_return co_await run_on_session(session, "rename", body);
}

asio::awaitable<Json> ftp_delete(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto path = in.arg<std::string>("path");
    // Taken from the caller without asking the server. Listed links have is_dir false, so passing
    // that value on deletes the link itself instead of walking into a folder.
    auto is_dir = in.arg<bool>("isDir");
    SessionHandle session = get_ftp_session(conn_id);
    auto body = [&](FtpSession& s) -> asio::awaitable<Json> {
        if (s.sftp) {
            if (is_dir) {
                co_await sftp_remove_tree(*s.sftp, path);
                co_return nullptr;
            }
            try {
                co_await s.sftp->unlink(path);
            } catch (const SftpError& e) {
                throw Error(failed_text("delete", path, e.what()));
            }
            co_return nullptr;
        }
        if (is_dir) {
            // Needs no catch here: its errors already name the entry that failed. Whatever was
            // deleted before the failure stays deleted.
            co_await ftp_remove_tree(*s.ftp, path);
            co_return nullptr;
        }
        std::string dele = "DELE " + path;
        try {
            co_await s.ftp->command(dele);
        } catch (const FtpError& e) {
            throw Error(failed("delete", path, e));
        }
        co_return nullptr;
    };
    co_return co_await run_on_session(session, "delete", body);
}

asio::awaitable<Json> ftp_chmod(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    auto path = in.arg<std::string>("path");
    auto mode = in.arg<std::uint32_t>("mode");
    SessionHandle session = get_ftp_session(conn_id);
    auto body = [&](FtpSession& s) -> asio::awaitable<Json> {
        if (!s.sftp) throw Error("chmod is not supported for FTP connections");
        try {
            // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so
            // 0100644 is sent as 0644.
            co_await s.sftp->set_permissions(path, mode & 07777);
        } catch (const SftpError& e) {
            throw Error(failed_text("chmod", path, e.what()));
        }
        co_return nullptr;
    };
    co_return co_await run_on_session(session, "chmod", body);
}

}  // namespace zolvet::ftp
