// The remote pane's commands on an open session: listing, folders, renames,
// deletions (also of whole trees) and permission changes. Each holds the
// session's lock for all of its requests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ftp/entry.h"
#include "ftp/sessions.h"

#include "lib/dispatcher.h"

namespace zolvet::ftp {

// The folder's entries in the order of the server's lines, unsorted. The
// lock is held by the caller. Throws FtpError.
boost::asio::awaitable<std::vector<FtpEntry>> ftp_list_entries(FtpSession& session, std::string path,
                                                               bool show_hidden);
// The entries of a whole LIST reply of `folder` (lines of neither shape dropped).
std::vector<FtpEntry> entries_from_listing(std::string_view listing, const std::string& folder, int current_year);

boost::asio::awaitable<lib::RawJson> ftp_list_dir(lib::Invocation& in);
boost::asio::awaitable<Json> ftp_mkdir(lib::Invocation& in);
boost::asio::awaitable<Json> ftp_rename(lib::Invocation& in);
boost::asio::awaitable<Json> ftp_delete(lib::Invocation& in);
boost::asio::awaitable<Json> ftp_chmod(lib::Invocation& in);

}  // namespace zolvet::ftp
