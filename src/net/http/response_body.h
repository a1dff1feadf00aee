// Collects a response body as it arrives: in memory up to the spool
// threshold, then in a spool file, so a large body is never held whole in
// memory. The size limit of the request is checked before each piece is
// kept. A collector that is dropped before finish() removes its spool file.
//
// feed() never touches the disk: when flush_due() says so, the caller runs
// flush() (and, at the end, finish()) on the blocking pool, so the thread
// that receives the body never waits for a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "net/http/utf8_text.h"

namespace zolvet::http {

// Bodies longer than this go to a spool file; one of exactly this length does not.
inline constexpr std::uint64_t kSpoolThreshold = 4'194'304;

class BodyCollector {
public:
    // `spool_folder` is asked once, when the body outgrows the threshold; when
    // it throws, or the folder or file cannot be written, the body stays in
    // memory. `check_utf8` is false when the content type already decides.
    BodyCollector(std::optional<std::uint64_t> limit, std::function<std::filesystem::path()> spool_folder,
                  bool check_utf8);
    BodyCollector(const BodyCollector&) = delete;
    BodyCollector& operator=(const BodyCollector&) = delete;
    ~BodyCollector();

    // False when the piece would take the body over the limit (nothing kept).
    bool feed(std::string_view piece);
    // True when the bytes held in memory should go to the spool file now.
    bool flush_due() const;
    // Writes what is held to the spool file, starting it when the body has
    // outgrown the threshold. Blocks on the file system.
    void flush();
    // Writes the rest and closes the spool file, which from now on belongs
    // to the interface. Blocks on the file system.
    void finish();

    std::uint64_t size() const { return size_; }
    bool spooled() const { return spooled_; }
    const std::filesystem::path& spool_path() const { return spool_path_; }
    // The body, or everything that could not be spooled (after finish()).
    const std::string& memory() const { return memory_; }
    bool valid_utf8() const { return utf8_.valid(); }

private:
    void start_spool();
    bool write_spool(std::string_view bytes);
    void discard_spool();
    // Moves the first `bytes` of the spool file back into memory and drops the file.
    void take_back_spool(std::uint64_t bytes);

    std::optional<std::uint64_t> limit_;
    std::function<std::filesystem::path()> spool_folder_;
    bool check_utf8_;
    Utf8Validator utf8_;
    std::uint64_t size_ = 0;
    std::uint64_t written_ = 0;  // bytes in the spool file
    std::string memory_;         // the body, or what is not written yet
    bool spooled_ = false;
    bool spool_failed_ = false;
    bool finished_ = false;
    std::optional<AtomicFile> spool_;  // the spool file until finish() installs it
    std::filesystem::path spool_path_;
};

}  // namespace zolvet::http
