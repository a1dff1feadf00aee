// The agents' media tool, "media_upload": attaches a local picture or video
// to a task comment or a document. It checks the arguments and the folders
// the user allowed, reads the file, tells its type from its content,
// encrypts it with a fresh key and uploads only the ciphertext to the
// account's cloud storage; the key travels back inside the answer.
//
// The file work and the encryption run on the blocking pool; the upload is
// awaited on the shared transfer loop, so no thread waits with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "mcp/tools/media_type.h"

namespace zolvet {
class Runtime;
}

namespace zolvet::mcp {

inline constexpr std::uint64_t kMaxAttachmentBytes = 50'331'648;  // 48 MiB

// A refusal for the agent: a snake_case code and what to do next.
struct MediaToolError {
    std::string code;
    std::string message;
    bool operator==(const MediaToolError&) const = default;
};

struct CloudCredentials {
    std::string base_url;
    std::string bearer_token;  // a credential: never logged or shown
};

// What one upload carries; `data` is the encrypted blob.
struct AttachmentUpload {
    std::string data;  // the encrypted blob, its buffer with room for the form framing around it
    std::string name;
    std::string mime;
    std::string doc_uid;
    std::optional<std::string> team_id;
    std::string scope_type;  // "personal" or "team"
    std::uint64_t size = 0;  // plaintext bytes
};

// The storage's answer: its status and body text.
struct StorageAnswer {
    long status = 0;
    std::string body;
};
// An answer, or the text of why none came.
using UploadOutcome = std::variant<StorageAnswer, std::string>;

// How the tool reaches the application. Each call reads the settings afresh.
class MediaHost {
public:
    virtual ~MediaHost() = default;
    virtual std::vector<std::string> attachment_folders() = 0;
    virtual bool attachment_any_folder() = 0;
    virtual std::vector<std::filesystem::path> own_data_folders() = 0;
    virtual std::optional<CloudCredentials> cloud_credentials() = 0;
    virtual boost::asio::awaitable<UploadOutcome> upload_attachment(std::string url, std::string token,
                                                                    AttachmentUpload upload) = 0;
};

// The attachment object and the hint for the agent, or a refusal.
using MediaResult = std::variant<Json, MediaToolError>;

class MediaTool {
public:
    MediaTool(std::shared_ptr<MediaHost> host, Runtime& runtime) : host_(std::move(host)), runtime_(runtime) {}

    // Whether the tool serves `name` ("media_upload").
    static bool handles(std::string_view name);

    // The whole call of "media_upload" with its arguments object.
    boost::asio::awaitable<MediaResult> call(Json args);

private:
    std::shared_ptr<MediaHost> host_;
    Runtime& runtime_;
};

// --- the pieces, for tests and fuzzing ---------------------------------------

// 1 to 60 ASCII letters, digits, "-" or "_".
bool is_valid_media_id(std::string_view id);

// "<stem>.<extension>": the stem without control characters, cut to 120
// characters ("attachment" when it is no UTF-8 or empty); the file's own
// extension in lower case when it names the detected type ("jpeg" too for
// "jpg"), else the detected one.
std::string attachment_file_name(const std::filesystem::path& file, const MediaType& detected);

// The attachment's URL, or the refusal the storage's answer means.
std::variant<std::string, MediaToolError> read_storage_reply(long status, std::string_view body);

// POST <base without trailing "/">/documents/attachments.
std::string attachment_upload_url(std::string_view base_url);

}  // namespace zolvet::mcp
