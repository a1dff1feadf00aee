#include "net/http/response_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/atomic_file.h"
#include "net/http/response_spool.h"
#include "sync/db/private_files.h"

namespace zolvet::http {
namespace fs = std::filesystem;

BodyCollector::BodyCollector(std::optional<std::uint64_t> limit, std::function<fs::path()> spool_folder,
                             bool check_utf8)
    : limit_(limit), spool_folder_(std::move(spool_folder)), check_utf8_(check_utf8) {}

// A body that was not read to its end leaves no spool file behind: the
// spool temporary goes with the collector unless finish() installed it.
BodyCollector::~BodyCollector() = default;

// Spooled bytes are written in batches of about this size.
constexpr std::size_t kWriteBatch = 1024 * 1024;

bool BodyCollector::feed(std::string_view piece) {
    if (limit_ && size_ + piece.size() > *limit_) return false;
    size_ += piece.size();
    if (check_utf8_ && !utf8_.failed()) utf8_.feed(piece);
    memory_.append(piece);
    return true;
}

bool BodyCollector::flush_due() const {
    if (spool_failed_) return false;
    return spooled_ ? memory_.size() >= kWriteBatch : memory_.size() > kSpoolThreshold;
}

void BodyCollector::flush() {
    if (spool_failed_ || memory_.empty()) return;
    if (!spooled_) {
        if (memory_.size() > kSpoolThreshold) start_spool();
        return;
    }
    if (write_spool(memory_)) {
        written_ += memory_.size();
        memory_.clear();
        return;
    }
    // The disk refused: carry on in memory with what the file holds.
    std::string rest = std::move(memory_);
    memory_.clear();
    take_back_spool(written_);
    memory_.append(rest);
}

void BodyCollector::start_spool() {
    try {
        fs::path folder = spool_folder_();
        // The account's temporary folders are private like the rest of its data.
        sync::create_private_dirs(folder);
        spool_path_ = folder / spool_file_name();
        // The body is written under a temporary name and gets its own only
        // once whole, so a host killed meanwhile leaves nothing at a name
        // the interface could take for a body; the next spool removes it.
        spool_.emplace(spool_path_, 0600, StaleTemps::AnyName);
    } catch (const std::exception&) {
        spool_failed_ = true;
        return;
    }
    spooled_ = true;
    if (!write_spool(memory_)) {
        discard_spool();  // memory_ still holds the whole body
        spool_failed_ = true;
        return;
    }
    written_ = memory_.size();
    memory_.clear();
}

bool BodyCollector::write_spool(std::string_view bytes) {
    // The writer starts the file's write-back as it grows, so finish()'s
    // flush has little left.
    try {
        spool_->write(bytes);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void BodyCollector::discard_spool() {
    spool_.reset();
    spooled_ = false;
}

void BodyCollector::take_back_spool(std::uint64_t bytes) {
    // Called with memory_ empty: the file's first `bytes` come back in front.
    UniqueFd in{::open(spool_->temp_path().c_str(), O_RDONLY | O_CLOEXEC)};
    char buf[65536];
    while (in && memory_.size() < bytes) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, bytes - memory_.size()));
        ssize_t n = ::read(in.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        memory_.append(buf, static_cast<std::size_t>(n));
    }
    discard_spool();
    spool_failed_ = true;
}

void BodyCollector::finish() {
    if (!spooled_ && !spool_failed_ && memory_.size() > kSpoolThreshold) start_spool();
    if (spooled_) flush();
    if (spooled_) {
        try {
            spool_->commit();
        } catch (const std::system_error&) {
            // The file may be short; keep the body in memory instead.
            take_back_spool(size_);
        }
    }
    finished_ = true;
}

}  // namespace zolvet::http
