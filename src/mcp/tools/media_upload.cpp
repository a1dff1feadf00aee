/*
 * Turns a local file into an encrypted attachment in the user's account. A blocking step checks
 * the arguments, the folders and the file, reads the bytes, and seals them in the same buffer
 * under a new key. The coroutine then uploads the blob through the host, maps the storage's answer
 * to a result or a refusal, and returns the URL together with the key. The key is not among the
 * upload's fields, so the result is where the caller gets it.
 */
#include "mcp/tools/media_upload.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/c_text.h"
#include "core/bounded_read.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/unique_fd.h"
#include "core/utf8_check.h"
#include "fs_guard/path_compare.h"
#include "mcp/scope.h"
#include "mcp/text_cut.h"
#include "vault/crypto/gcm.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kMaxIdChars = 60;
constexpr std::size_t kMaxStemChars = 120;
// Deepest nesting accepted when a storage reply is parsed.
constexpr std::size_t kMaxReplyDepth = 64;

constexpr std::string_view kNextForDocument =
    "Pass this attachment object to document_write `attachments` (same document_id and scope); a line "
    "\"\U0001F5BC Image: <name>\" (\"\u25B6 Video: <name>\" for a video) in `content` places it, else it goes at "
    "the end.";
constexpr std::string_view kNextForComment =
    "Pass this attachment object to board_comment_add `attachments` to post it in a comment.";

MediaToolError refusal(std::string_view code, std::string_view message) {
    return MediaToolError{std::string(code), std::string(message)};
}

MediaToolError invalid(std::string_view message) { return refusal("invalid_arguments", message); }

// Used twice: for the size the file system reports, and for the bytes really read if the file has
// grown since.
const MediaToolError kTooLarge{"too_large", "Attachments can be up to 48 MB; this file is larger."};
const MediaToolError kUnreadable{"not_found", "Could not read the file."};

// A text member; absent when missing or of another kind.
std::optional<std::string> text_arg(const Json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An id argument: the empty text counts as absent.
std::optional<std::string> id_arg(const Json& args, std::string_view key) {
    auto id = text_arg(args, key);
    if (id && id->empty()) return std::nullopt;
    return id;
}

struct Target {
    // False means a task, whose attachment is meant for a comment.
    bool document = false;
    std::string id;  // the document's or the task's
};

// Exactly one of the two ids must be given. Empty ids count as absent, so an empty task_id beside
// document_id "d1" selects the document. The id is checked here because it later becomes part of
// the upload's doc_uid.
std::variant<Target, MediaToolError> read_target(const Json& args) {
    auto task = id_arg(args, "task_id");
    auto document = id_arg(args, "document_id");
    if (task && document) return invalid("Pass task_id (for a comment) or document_id (for a document), not both.");
    if (task) {
        if (!is_valid_media_id(*task)) return invalid("task_id is not a valid task id.");
        return Target{false, *task};
    }
    if (!document) return invalid("Pass task_id (with board_id) for a comment, or document_id for a document.");
    if (!is_valid_media_id(*document)) return invalid("document_id is not a valid document id.");
    return Target{true, *document};
}

struct StorageScope {
    std::string type;  // "personal" or "team"
    std::optional<std::string> team_id;
};

// A missing scope means personal, while a scope that is not a string is refused. "personal/ws1"
// must pass is_valid_scope, but its workspace part is not carried further. "team:42" gives type
// "team" with team_id "42"; "team:" and "team:4a" give nothing.
std::optional<StorageScope> read_scope(const Json& args) {
    auto it = args.find("scope");
    if (it == args.end()) return StorageScope{"personal", std::nullopt};
    if (!it->is_string()) return std::nullopt;
    const std::string& scope = it->get_ref<const std::string&>();
    if (scope == "personal") return StorageScope{"personal", std::nullopt};
    if (scope.size() > 8 && scope.starts_with("personal/") && is_valid_scope(scope)) {
        return StorageScope{"personal", std::nullopt};
    }
    constexpr std::string_view kTeam = "team:";
    if (scope.starts_with(kTeam) && scope.size() > kTeam.size() &&
        scope.find_first_not_of("0123456789", kTeam.size()) == std::string::npos) {
        return StorageScope{"team", scope.substr(kTeam.size())};
    }
    return std::nullopt;
}

// Resolves symbolic links and needs the path to exist. The caller refuses a file that does not
// resolve and skips a folder that does not.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return out;
}

// The multipart framing the upload puts around the blob fits into this
// much room after it, so the blob is never copied into a second buffer.
constexpr std::size_t kFormRoom = 8192;

// The file's bytes, read straight into the buffer that becomes the blob:
// after the nonce's room, with room for the tag and the upload's framing.
// Encryption then runs in place, so the plaintext never exists twice and is
// gone the moment the blob does.
struct Content {
    std::string buffer;  // nonce room, then the file's bytes
    // Counts file bytes only; while reading, the buffer is longer than the nonce room plus this.
    std::size_t size = 0;
    std::string_view view() const { return std::string_view(buffer).substr(vault_core::kNonceSize, size); }
};

// Up to one byte past the cap, into a buffer sized at the reported size.
std::variant<Content, MediaToolError> read_capped(const fs::path& file, std::uint64_t reported) {
    UniqueFd fd;
    try {
        fd = open_regular_file(file, FileLinks::Follow);  // never waits on a FIFO swapped in meanwhile
    } catch (const std::system_error&) {
        return kUnreadable;
    }
    constexpr std::size_t kHead = vault_core::kNonceSize;
    Content out;
    // Reserved in one go for the nonce, the file, one probe byte, the tag and the form framing, so
    // a file that has not grown stays in one allocation through sealing.
    out.buffer.reserve(kHead + static_cast<std::size_t>(reported) + 1 + vault_core::kTagSize + kFormRoom);
    // The extra byte reveals growth. A file reported as 100 bytes gets room for 101: if it is
    // unchanged, 100 are read and the next read returns 0, with no resize needed.
    out.buffer.resize(kHead + static_cast<std::size_t>(reported) + 1);
    for (;;) {
        // A full buffer means the file is longer than reported. With 101 bytes read the room
        // doubles to 202, but never beyond the cap plus one. That one byte over the cap is enough
        // to tell that the file is too large.
        if (kHead + out.size == out.buffer.size()) {
            if (out.size > kMaxAttachmentBytes) break;
            // The file grew since its size was read: take at most one byte past the cap.
            out.buffer.resize(kHead + std::min<std::size_t>(out.size * 2, kMaxAttachmentBytes + 1));
        }
        ssize_t n = ::read(fd.get(), out.buffer.data() + kHead + out.size, out.buffer.size() - kHead - out.size);
        if (n < 0) {
            // A signal interrupted the read before any data came; the same read is tried again.
            if (errno == EINTR) continue;
            return kUnreadable;
        }
        if (n == 0) break;
        out.size += static_cast<std::size_t>(n);
    }
    if (out.size > kMaxAttachmentBytes) return kTooLarge;
    // Drops the probe byte and other unused tail, leaving the nonce room and the content.
    out.buffer.resize(kHead + out.size);
    return out;
}

// getrandom may return fewer bytes than asked for or be interrupted, so it is called until the
// buffer is full. On false the buffer may be partly filled and must not be used.
bool fill_os_random(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

struct Sealed {
    std::string blob;  // nonce || ciphertext || tag
    std::string key;   // standard Base64 with padding
};

// Seals the content in its own buffer; the buffer becomes the blob.
std::optional<Sealed> encrypt_attachment(Content& content) {
    // Key and nonce are both drawn anew for each file. GCM must never see the same nonce twice
    // under one key.
    std::array<unsigned char, vault_core::kKeySize> key{};
    std::array<unsigned char, vault_core::kNonceSize> nonce{};
    std::optional<Sealed> out;
    if (fill_os_random(key.data(), key.size()) && fill_os_random(nonce.data(), nonce.size())) {
        try {
            std::string& buffer = content.buffer;
            std::memcpy(buffer.data(), nonce.data(), nonce.size());
            buffer.resize(nonce.size() + content.size + vault_core::kTagSize);  // within the reserved room
            // Taken after the resize, since a resize may move the buffer and leave an earlier
            // pointer dangling.
            char* body = buffer.data() + nonce.size();
            // Input and output start at the same address; the output span is longer by the tag,
            // which lands right after the ciphertext.
            vault_core::gcm_seal_into(std::as_bytes(std::span(key)), std::as_bytes(std::span(nonce)), "",
                                      std::as_bytes(std::span(body, content.size)),
                                      std::as_writable_bytes(std::span(body, content.size + vault_core::kTagSize)));
            out.emplace();
            out->blob = std::move(buffer);
            out->key = encode_base64(std::as_bytes(std::span(key)));
        } catch (const std::exception&) {
            out.reset();
        }
    }
    // Whatever happened, no plaintext is left behind in the buffer.
    if (!out) std::string().swap(content.buffer);
    // OPENSSL_cleanse is not optimised away as a plain memset could be. The Base64 text in `out`
    // still holds the key for the result.
    OPENSSL_cleanse(key.data(), key.size());
    return out;
}

// Everything before the upload, in order; the first refusal ends it.
struct Prepared {
    AttachmentUpload upload;
    CloudCredentials credentials;
    // Kept outside `upload`, which is handed to the host as a whole.
    std::string key;
    // Selects which `next` hint the result carries.
    bool document = false;
};

// Does all the file work and the sealing, so it belongs on the blocking pool. The order decides
// which refusal the agent sees when several apply: arguments, allowed folders, path, file, type,
// sign-in, and encryption last.
std::variant<Prepared, MediaToolError> prepare(MediaHost& host, const Json& args) {
    // A missing path becomes empty and is refused further down as not absolute, after the target,
    // scope and folder checks.
    const std::string path = text_arg(args, "path").value_or("");
    // The system calls would end the path at a NUL and read another file.
    if (holds_nul(path)) return refusal("invalid_path", "path must not contain a NUL character.");
    auto target = read_target(args);
    if (auto* error = std::get_if<MediaToolError>(&target)) return *error;
    auto scope = read_scope(args);
    if (!scope) return invalid(R"(scope must be "personal", "personal/<workspaceId>" or "team:<teamId>".)");

    const std::vector<std::string> folders = host.attachment_folders();
    const bool any_folder = host.attachment_any_folder();
    const std::vector<fs::path> own = host.own_data_folders();
    // The any-folder switch replaces the folder list only; the test against the program's own
    // folders below still applies.
    if (!any_folder && folders.empty()) {
        return refusal("no_folder_allowed",
                       "No folder is allowed for attachments. The user adds one in Zolvet \u2192 Settings \u2192 MCP "
                       "\u2192 Attachments (a folder picker); ask them to, then try again.");
    }
    if (path.empty() || path.front() != '/') return refusal("invalid_path", "path must be an absolute path to a file.");
    // The checks below use the resolved path. If /a is allowed and /a/x.png is a link to /b/y.png,
    // the file is judged as /b/y.png and refused.
    auto file = canonical_of(path);
    if (!file) return refusal("not_found", "No file at that path.");
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return refusal("not_found", "That path is not a file.");
    // Tested before the allowed folders, so allowing a parent of a data folder does not open the
    // data folder itself.
    for (const auto& dir : own) {
        auto root = canonical_of(dir);
        if (root && fs_guard::path_is_within(*file, *root)) {
            return refusal("folder_not_allowed",
                           "That file is inside Zolvet's own data folders, which agents may not read. Use a "
                           "screenshot or recording saved elsewhere.");
        }
    }
    if (!any_folder) {
        bool inside = false;
        for (const auto& folder : folders) {
            auto root = canonical_of(folder);
            // Both sides are canonical, so an allowed folder that is itself a link is compared by
            // the place it points to.
            if (root && fs_guard::path_is_within(*file, *root)) {
                inside = true;
                break;
            }
        }
        if (!inside) {
            return refusal("folder_not_allowed",
                           "That file is outside the folders the user allowed for attachments (Settings \u2192 MCP "
                           "\u2192 Attachments). Save it into one of them, or ask the user to allow its folder.");
        }
    }
    std::uint64_t size = fs::file_size(*file, ec);
    // A size that cannot be read is treated as 0 and ends in the "empty_file" refusal.
    if (ec) size = 0;
    if (size == 0) return refusal("empty_file", "The file is empty.");
    // Refused before a buffer of that size is allocated.
    if (size > kMaxAttachmentBytes) return kTooLarge;
    auto read = read_capped(*file, size);
    if (auto* error = std::get_if<MediaToolError>(&read)) return *error;
    Content& content = std::get<Content>(read);
    // Must run before sealing, which overwrites these bytes with ciphertext.
    auto type = detect_media_type(content.view());
    if (!type) {
        return refusal("unsupported_type",
                       "Only images (PNG, JPEG, GIF, WebP) and videos (MP4, MOV, WebM) can be attached.");
    }
    // Asked before encryption, so a signed-out user costs no sealing work.
    auto credentials = host.cloud_credentials();
    if (!credentials) {
        return refusal("sign_in_required", "The user is not signed in to Zolvet; attachments are stored in their account.");
    }

    Prepared out;
    out.document = std::get<Target>(target).document;
    out.credentials = std::move(*credentials);
    out.upload.name = attachment_file_name(*file, *type);
    out.upload.mime = std::string(type->mime);
    // The number of plaintext bytes really read, neither the earlier reported size nor the longer
    // blob's.
    out.upload.size = content.size;
    // Consumes `content`: on success its buffer has moved into the blob, on failure it is emptied.
    auto sealed = encrypt_attachment(content);
    if (!sealed) return refusal("encrypt_failed", "Could not encrypt the file.");
    out.upload.data = std::move(sealed->blob);
    out.key = std::move(sealed->key);
    const Target& t = std::get<Target>(target);
    // A document keeps its id as it is; task "T1" becomes "T1-cmt". The longest valid id, 60
    // characters, therefore gives at most 64.
    out.upload.doc_uid = t.document ? t.id : t.id + "-cmt";
    out.upload.scope_type = scope->type;
    out.upload.team_id = scope->team_id;
    return out;
}

}  // namespace

bool is_valid_media_id(std::string_view id) {
    // Counts bytes, which equal characters here because the accepted alphabet is ASCII.
    if (id.empty() || id.size() > kMaxIdChars) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Joins the cleaned stem to an extension that fits the detected type. With JPEG content
// "Shot.JPEG" becomes "Shot.jpeg" and "clip.png" becomes "clip.jpg". A stem that is not valid
// UTF-8 is replaced by "attachment".
std::string attachment_file_name(const fs::path& file, const MediaType& detected) {
    const std::string stem_bytes = file.stem().native();
    std::string stem;
    if (is_valid_utf8(stem_bytes)) {
        // Control characters: below U+0020, U+007F and U+0080 to U+009F (C2 80 .. C2 9F).
        for (std::size_t i = 0; i < stem_bytes.size(); ++i) {
            auto c = static_cast<unsigned char>(stem_bytes[i]);
            if (c < 0x20 || c == 0x7F) continue;
            if (c == 0xC2 && i + 1 < stem_bytes.size()) {
                auto next = static_cast<unsigned char>(stem_bytes[i + 1]);
                if (next >= 0x80 && next <= 0x9F) {
                    // Skips the second byte too; left alone, it would be a stray continuation byte
                    // in the name.
                    ++i;
                    continue;
                }
            }
            stem.push_back(static_cast<char>(c));
        }
        // Cut after the control characters are gone, so they do not use up any of the 120.
        stem = cut_chars(stem, kMaxStemChars);
    }
    // Also reached when the stem held nothing but control characters.
    if (stem.empty()) stem = "attachment";

    std::string own = file.extension().native();
    if (!own.empty()) own.erase(0, 1);  // the dot
    std::string extension(detected.extension);
    if (is_valid_utf8(own)) {
        for (char& c : own) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // The file's own spelling survives only where it agrees with the content; "jpeg" is the
        // one accepted variant.
        if (own == detected.extension || (own == "jpeg" && detected.extension == "jpg")) extension = own;
    }
    return stem + "." + extension;
}

std::string attachment_upload_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    // Trailing slashes are gone by now, so a base ending in "/v1//" gives
    // "/v1/documents/attachments".
    return std::string(base_url) + "/documents/attachments";
}

namespace {

// Passes on the server's own sentence only if it starts with the expected words and has 25 to 199
// bytes; otherwise the fixed sentence stands. The prefix alone is 25 bytes long.
MediaToolError storage_full(const std::optional<Json>& body) {
    std::string sentence = "The user's file storage is full.";
    if (body && body->is_object()) {
        auto it = body->find("error");
        if (it != body->end() && it->is_string()) {
            const std::string& text = it->get_ref<const std::string&>();
            if (text.size() >= 25 && text.size() <= 199 && text.starts_with("Your file storage is full")) sentence = text;
        }
    }
    return MediaToolError{"storage_full", sentence + " Tell the user; do not retry with the same file." +
                                              " Removing old documents or attachments frees space."};
}

std::optional<Json> reply_json(std::string_view body) {
    StrictLimits limits;
    limits.max_depth = kMaxReplyDepth;
    return try_parse_strict(body, limits);
}

// Tells a full storage from an oversized file, since the server may answer 413 for both.
bool says_storage_full(const std::optional<Json>& body) {
    if (!body || !body->is_object()) return false;
    auto it = body->find("code");
    return it != body->end() && it->is_string() && it->get_ref<const std::string&>() == "storage_full";
}

}  // namespace

// Success needs status 200 or 201 and a JSON object with a non-empty `url`; an empty or malformed
// body becomes "write_failed". For 402 the body affects only the wording, while for 413 its `code`
// decides between two refusals.
std::variant<std::string, MediaToolError> read_storage_reply(long status, std::string_view body) {
    switch (status) {
        case 200:
        case 201: {
            auto json = reply_json(body);
            if (json && json->is_object()) {
                auto it = json->find("url");
                if (it != json->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                    return it->get<std::string>();
                }
            }
            return refusal("write_failed", "The server did not return the attachment.");
        }
        case 401: return refusal("sign_in_required", "The user's Zolvet session has expired.");
        case 402: return storage_full(reply_json(body));
        case 403: return refusal("forbidden", "No write access to that scope.");
        case 413: {
            auto json = reply_json(body);
            if (says_storage_full(json)) return storage_full(json);
            return refusal("too_large", "The server refused the file as too large.");
        }
        case 422: return refusal("unsupported_type", "The server does not accept this file type yet.");
        case 503: return refusal("storage_unconfigured", "File storage is not configured on this server.");
        default: return refusal("write_failed", "The upload failed.");
    }
}

bool MediaTool::handles(std::string_view name) { return name == "media_upload"; }

asio::awaitable<MediaResult> MediaTool::call(Json args) {
    // The coroutine's own reference keeps the host alive across both waits.
    std::shared_ptr<MediaHost> host = host_;
    // `args` is captured by reference: it lives in the coroutine frame, which stays suspended
    // until the blocking step has finished.
    auto work = [host, &args] { return prepare(*host, args); };
    std::variant<Prepared, MediaToolError> prepared = co_await runtime_.blocking("media_upload", work);
    if (auto* error = std::get_if<MediaToolError>(&prepared)) co_return *error;
    Prepared& p = std::get<Prepared>(prepared);

    // Copied now because `p.upload` is moved into the upload below, while the result still needs
    // these three.
    const std::string name = p.upload.name;
    const std::string mime = p.upload.mime;
    const std::uint64_t size = p.upload.size;
    std::string url = attachment_upload_url(p.credentials.base_url);
    std::string token = std::move(p.credentials.bearer_token);
    UploadOutcome outcome = co_await host->upload_attachment(std::move(url), std::move(token), std::move(p.upload));
    if (std::holds_alternative<std::string>(outcome)) {
        // The transport's text stays here: it may name hosts and paths.
        co_return refusal("offline", "Could not reach the Zolvet server. Try again when online.");
    }
    const StorageAnswer& answer = std::get<StorageAnswer>(outcome);
    auto stored = read_storage_reply(answer.status, answer.body);
    if (auto* error = std::get_if<MediaToolError>(&stored)) co_return *error;

    Json attachment = Json::object();
    attachment["url"] = std::move(std::get<std::string>(stored));
    // The key made during preparation joins the server's URL only here, after the upload has
    // succeeded.
    attachment["key"] = std::move(p.key);
    attachment["name"] = name;
    attachment["mime"] = mime;
    attachment["size"] = size;
    Json result = Json::object();
    result["attachment"] = std::move(attachment);
    result["next"] = p.document ? kNextForDocument : kNextForComment;
    co_return result;
}

}  // namespace zolvet::mcp
