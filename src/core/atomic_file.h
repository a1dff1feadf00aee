// The one writer of whole files. A file is rewritten so that after a crash
// either the old or the new content is found, never half of each: a
// temporary beside it is created with the file's final mode, filled,
// flushed, renamed over the target, and the folder flushed. A write that
// fails or is abandoned removes its temporary. In a folder of ours the
// temporary is named for this write and this process, and the temporaries
// a killed process left are removed at the folder's first write of a later
// run (never one of a running process, never a name this program does not
// make). In a user's folder the temporary has no name while it is filled
// (O_TMPFILE) and one only for the instant of the commit, and nothing there
// is ever swept: a user's file named like ours keeps its name. Any thread
// may write; two writers of one path both succeed and the last rename wins,
// whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "core/bounded_read.h"
#include "core/unique_fd.h"

namespace zolvet {

// Which temporaries of ended writers a new write removes first. Every one
// of the folder by default: a killed write of one name must not wait for
// a write of that same name, which may never come (an export, a board).
enum class StaleTemps {
    OfThisName,  // only those of the same target name
    AnyName,     // every one in the folder
};

// Whose folder the file is written in, which decides its temporary.
enum class TempFolder {
    Ours,   // named; the folder's leftovers of ended runs go at its first write of this run
    Users,  // unnamed while filled; never a sweep (a named one only where the system has no O_TMPFILE)
};

// Thrown by commit() when the final rename fails (the temporary is then
// removed and the target untouched), so callers can word that apart.
class AtomicFileRenameError : public std::system_error {
public:
    using std::system_error::system_error;
};

// Starts the kernel's write-back of a file as it is filled, a window at a
// time, so that the flush before the rename finds little left to write and
// a large file (a download) never piles up in dirty pages: once a window's
// worth is written, its write-back is started, and what lies more than the
// lag behind the end is waited for. The writers call it for every byte
// they write; nothing outside them flushes a file of theirs. Failures are
// left to the flush.
inline constexpr std::uint64_t kWriteBackWindow = 4 * 1024 * 1024;
inline constexpr std::uint64_t kWriteBackLag = 16 * 1024 * 1024;

class WriteBack {
public:
    // `bytes` more were written at the end of what `fd` holds.
    void wrote(int fd, std::uint64_t bytes);

private:
    std::uint64_t written_ = 0;  // bytes written from the start of the file
    std::uint64_t started_ = 0;  // write-back started for the bytes before this
    std::uint64_t waited_ = 0;   // and waited for before this
};

// The call that starts and waits for write-back (sync_file_range); a test
// puts a recorder in front of it. Nullptr gives back the system's own.
using SyncFileRangeCall = int (*)(int fd, off_t offset, off_t bytes, unsigned int flags);
void set_sync_file_range_for_test(SyncFileRangeCall call);

// Whether commit() may replace a file already at the target's name.
enum class IfTargetExists {
    Replace,
    Fail,  // EEXIST: a name someone else took meanwhile is never overwritten
};

class AtomicFile {
public:
    // Creates the temporary with `mode` (less the umask). Throws std::system_error.
    explicit AtomicFile(std::filesystem::path path, unsigned mode = 0644, StaleTemps sweep = StaleTemps::AnyName,
                        TempFolder folder = TempFolder::Ours);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Without commit() the temporary is removed.
    ~AtomicFile();

    // Throws std::system_error.
    void write(std::string_view bytes);
    void write(std::span<const std::byte> bytes);
    // One write(2) of `bytes` for a caller with its own rules of retrying:
    // the count it took, or -1 with errno set (EINTR included).
    ssize_t write_some(std::string_view bytes);
    // fsync now, for a caller that checks the whole file before commit()
    // (which then has nothing left to flush). Throws std::system_error.
    void flush();
    // fsync, rename over the target, fsync the folder.
    void commit(IfTargetExists existing = IfTargetExists::Replace);

    // For a library that writes the file itself (an archive writer): its
    // bytes get no write-back until commit() flushes them.
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // Empty while an unnamed temporary is filled.
    const std::filesystem::path& temp_path() const { return temp_; }

private:
    friend class UserFileReplacement;
    // The exact bits and group of a file being replaced (past the umask).
    // False when the group cannot be given.
    bool take_attributes(mode_t mode, gid_t group);

    // Gives the unnamed temporary a name (the target's itself when it must
    // not replace one) and answers whether it still needs the rename.
    bool name_unnamed(IfTargetExists existing);

    std::filesystem::path path_;
    std::filesystem::path temp_;
    UniqueFd fd_;
    WriteBack write_back_;
    bool unnamed_ = false;  // an O_TMPFILE file, until commit() links it
    bool committed_ = false;
};

// One call: the whole content, committed.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                           StaleTemps sweep = StaleTemps::AnyName);

// Copies a regular file over `target` through the writer, the copy created
// with `mode`: a copy of a key is never readable by others, not even while
// it is made, and a crash leaves the old target or the whole copy. The
// source is opened by the bounded opener and read to at most `max_bytes`: a
// larger or growing file is refused (FileReadRefusal::too_large) once the
// bound is passed, and the target stays as it was. Throws std::system_error
// (FileReadRefusal::not_regular for a source that is not a regular file).
void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target, unsigned mode,
                          std::size_t max_bytes, FileLinks links = FileLinks::Follow);

// Replaces a file the user chose (a download, an edited text) and keeps
// what the user set on it: its permission bits from the moment the new
// copy exists (never more readable, not even while it is filled), its
// group, and its other names. Its temporary has no name while it is
// filled, and nothing in the user's folder is swept. A file with other hard
// links, another owner, a group we cannot give, or in a folder we may not
// create in, is written in place: emptied at the start, so a failure leaves
// it short. A new file gets 0666 less the umask. A file written in place is
// locked (flock) before it is emptied and until commit() or the end: another
// replacement of it, by any of its names, waits its turn (30 seconds at
// most) or, asked to, fails at once, with EBUSY, so two writers never mix
// their bytes in one file. Throws std::system_error.
enum class IfWrittenInPlaceBusy {
    Wait,
    Fail,  // EBUSY: for writers that must not block their thread (a download)
};

class UserFileReplacement {
public:
    explicit UserFileReplacement(std::filesystem::path target, IfWrittenInPlaceBusy busy = IfWrittenInPlaceBusy::Wait);
    UserFileReplacement(const UserFileReplacement&) = delete;
    UserFileReplacement& operator=(const UserFileReplacement&) = delete;

    void write(std::string_view bytes);
    // As AtomicFile::write_some.
    ssize_t write_some(std::string_view bytes);
    // To look at the file (fstat); bytes go through write(), which paces
    // the file's write-back.
    int fd() const;
    void commit();
    bool in_place() const { return !atomic_; }

private:
    std::filesystem::path target_;
    std::optional<AtomicFile> atomic_;
    UniqueFd direct_;
    WriteBack direct_write_back_;  // of direct_
};

// One call of UserFileReplacement.
void replace_user_file(const std::filesystem::path& target, std::string_view bytes);

// The hidden sibling a writer fills before renaming it over `target`:
// ".<name>.<pid>.<n>.tmp", with this process's id and a number no other
// call of this process returns (a long name is cut to its first 200
// bytes). The process id is what lets a later run tell a temporary left by
// a killed writer from one being written now.
std::filesystem::path process_temp_path(const std::filesystem::path& target);

// Removes the files of `folder` (a folder of ours) named as
// process_temp_path names them (for a target called `name`, or any name
// when `name` is empty) whose process no longer runs. A file of a running
// process, this one included, stays: it may be being written. Failures are
// ignored; the number removed. AtomicFile calls it once per folder and run.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::string_view name = {});

// Reads a whole file; throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zolvet
