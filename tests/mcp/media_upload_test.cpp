// The media tool: its pure pieces as tables, the steps before the upload on
// a host of the test's own, and the upload itself through the application's
// host against the fake cloud's storage on 127.0.0.1.
#include "mcp/tools/media_upload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/base64.h"
#include "core/emitter.h"
#include "core/hex.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "mcp/settings/settings.h"
#include "mcp/tools/media_host.h"
#include "net/http/transfer_loop.h"
#include "support/shared_fake_cloud.h"
#include "support/test_support.h"
#include "sync/engine/engine.h"
#include "vault/crypto/gcm.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::string_literals;

// The s suffix makes a std::string of the literal, so the sum compiles and the signature keeps its
// length. The eight bytes before the text are the full PNG signature; the first refused row in the
// table below stops after seven of them.
const std::string kPng = "\x89PNG\r\n\x1A\n"s + "rest of a picture";
const std::string kJpeg = "\xFF\xD8\xFF\xE0"s + "jfif";

// Each row is only bytes, with no file name, so detection can't lean on an extension. Rows with a
// null mime must be refused, and several sit right beside an accepted one: GIF88a next to GIF89a,
// a RIFF file marked WAVE next to one marked WEBP.
TEST(MediaType, TheContentDecides) {
    struct Case {
        std::string bytes;
        const char* mime;  // nullptr: refused
        const char* extension;
    };
    // Rows with NUL bytes need the s suffix; as plain C strings they would end at the first NUL.
    // The literals are split after \x14 and \x18 because the f of ftyp is a hex digit and would be
    // read as part of the escape. The brand decides between the two ftyp results: "qt  " with both
    // spaces is QuickTime, while isom and heic both give MP4. With one space missing the row has 4
    // + 7 = 11 bytes, too few to hold a whole brand.
    const Case cases[] = {
        {kPng, "image/png", "png"},
        {"\x89PNG\r\n\x1A"s, nullptr, nullptr},  // one byte short
        {kJpeg, "image/jpeg", "jpg"},
        {"\xFF\xD8\xFF"s, "image/jpeg", "jpg"},
        {"GIF87a", "image/gif", "gif"},
        {"GIF89a...", "image/gif", "gif"},
        {"GIF88a...", nullptr, nullptr},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp", "webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, nullptr, nullptr},
        {"\x1A\x45\xDF\xA3"s, "video/webm", "webm"},
        {"\0\0\0\x14" "ftypqt  "s, "video/quicktime", "mov"},
        {"\0\0\0\x18" "ftypisom"s, "video/mp4", "mp4"},
        {"\0\0\0\x18" "ftypheic"s, "video/mp4", "mp4"},
        {"\0\0\0\x18" "ftypqt "s, nullptr, nullptr},  // 11 bytes
        {"", nullptr, nullptr},
        {"%PDF-1.7", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The trace is in hex because the rows hold NULs and unprintable bytes.
        SCOPED_TRACE(to_hex(c.bytes));
        auto type = detect_media_type(c.bytes);
        if (!c.mime) {
            EXPECT_FALSE(type);
            continue;
        }
        // An assertion, because the next lines dereference the result; on failure it leaves the
        // whole test, so later rows don't run.
        ASSERT_TRUE(type);
        EXPECT_EQ(type->mime, c.mime);
        EXPECT_EQ(type->extension, c.extension);
    }
}

// The extension follows the detected type and the stem follows the path. An extension that already
// fits is kept in lower case, so photo.JPEG stays .jpeg, while shot.jpg holding a PNG becomes
// shot.png. Control characters are dropped, and a stem that is not valid UTF-8 or has nothing left
// becomes "attachment".
TEST(MediaUpload, NamesComeFromTheFileAndTheDetectedType) {
    const MediaType png{"image/png", "png"}, jpg{"image/jpeg", "jpg"};
    struct Case {
        std::string file;
        MediaType type;
        std::string name;
    };
    // The length limit applies to the stem alone: 300 x's are cut to 120 and ".png" is added after
    // the cut, giving 124 bytes. The row with 130 x's and an accented letter loses that letter
    // whole. Only the last extension is replaced or kept, so archive.tar.png keeps its middle
    // part.
    const Case cases[] = {
        {"/a/Screen Shot.png", png, "Screen Shot.png"},
        {"/a/shot.jpg", png, "shot.png"},  // a PNG named .jpg
        {"/a/photo.JPEG", jpg, "photo.jpeg"},
        {"/a/photo.Jpg", jpg, "photo.jpg"},
        {"/a/photo", jpg, "photo.jpg"},
        {"/a/tab\there\x7f.png", png, "tabhere.png"},
        {"/a/c1\xC2\x85x.png", png, "c1x.png"},  // U+0085
        {"/a/caf\xC3\xA9.png", png, "caf\xC3\xA9.png"},
        {"/a/bad\xFF.png", png, "attachment.png"},
        {"/a/\t.png", png, "attachment.png"},
        {"/a/" + std::string(300, 'x') + ".png", png, std::string(120, 'x') + ".png"},
        {"/a/" + std::string(130, 'x') + "\xC3\xA9.png", png, std::string(120, 'x') + ".png"},
        {"/a/archive.tar.png", png, "archive.tar.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_file_name(c.file, c.type), c.name) << c.file;
}

// The accepted lengths run from 1 to 60, with both ends and 61 tried. Underscore and hyphen pass;
// a dot, a space, a slash and a non-ASCII letter don't.
TEST(MediaUpload, IdsAreShortAsciiWords) {
    EXPECT_TRUE(is_valid_media_id("a"));
    EXPECT_TRUE(is_valid_media_id(std::string(60, 'Z')));
    EXPECT_TRUE(is_valid_media_id("task_1-B"));
    for (std::string bad : {""s, std::string(61, 'a'), "a.b"s, "a b"s, "t\xC3\xA9"s, "a/b"s}) {
        EXPECT_FALSE(is_valid_media_id(bad)) << bad;
    }
}

// The status is judged before the body: a 500 that carries a good url is still a failure. With 200
// or 201 the body must be an object whose url is a non-empty string. A 402 is storage_full
// whatever the body, but a 413 needs the code storage_full in its body and is otherwise too_large.
TEST(MediaUpload, TheStoragesAnswersMapToResults) {
    const std::string full_tail =
        " Tell the user; do not retry with the same file. Removing old documents or attachments frees space.";
    // The server's sentence is passed on only if it starts with "Your file storage is full" and is
    // not too long; otherwise a fixed sentence takes its place. This one has 41 bytes and is kept.
    // The bare 25-byte opening is also kept, while the row with 25 + 180 = 205 bytes is replaced.
    // The advice in full_tail follows either way.
    const std::string own_words = "Your file storage is full (2 GB of 2 GB).";
    struct Case {
        long status;
        std::string body;
        const char* code;  // nullptr: the url
        std::string message_or_url;
    };
    const Case cases[] = {
        {200, R"({"url":"https://f/1"})", nullptr, "https://f/1"},
        {201, R"({"id":1,"url":"https://f/2"})", nullptr, "https://f/2"},
        {200, R"({"url":""})", "write_failed", "The server did not return the attachment."},
        {201, R"({"url":5})", "write_failed", "The server did not return the attachment."},
        {200, "", "write_failed", "The server did not return the attachment."},
        {200, R"(["https://f/1"])", "write_failed", "The server did not return the attachment."},
        {200, std::string(200, '[') + std::string(200, ']'), "write_failed", "The server did not return the attachment."},
        {401, "", "sign_in_required", "The user's Zolvet session has expired."},
        {402, "", "storage_full", "The user's file storage is full." + full_tail},
        {402, R"({"error":")" + own_words + R"("})", "storage_full", own_words + full_tail},
        {403, "", "forbidden", "No write access to that scope."},
        {413, R"({"code":"storage_full","error":")" + own_words + R"("})", "storage_full", own_words + full_tail},
        {413, R"({"code":"storage_full","error":"Your file storage is full)" + std::string(180, '!') + R"("})",
         "storage_full", "The user's file storage is full." + full_tail},  // 205 bytes: too long
        {413, R"({"code":"storage_full","error":"Storage is full, sorry about that"})", "storage_full",
         "The user's file storage is full." + full_tail},
        {413, R"({"code":"storage_full","error":"Your file storage is full"})", "storage_full",
         "Your file storage is full" + full_tail},  // exactly 25 bytes
        {413, R"({"error":")" + own_words + R"("})", "too_large", "The server refused the file as too large."},
        {413, "not json", "too_large", "The server refused the file as too large."},
        {422, "", "unsupported_type", "The server does not accept this file type yet."},
        {503, "", "storage_unconfigured", "File storage is not configured on this server."},
        {500, R"({"url":"https://f/1"})", "write_failed", "The upload failed."},
        {302, "", "write_failed", "The upload failed."},
    };
    for (const auto& c : cases) {
        // The body is cut to 80 bytes so that the long rows, such as the 400 brackets, don't flood
        // a failure message.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
        auto got = read_storage_reply(c.status, c.body);
        if (!c.code) {
            // std::get throws on the wrong alternative, so each branch first asserts which one is
            // held.
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), c.message_or_url);
        } else {
            ASSERT_TRUE(std::holds_alternative<MediaToolError>(got));
            EXPECT_EQ(std::get<MediaToolError>(got), (MediaToolError{c.code, c.message_or_url}));
        }
    }
}

// The expected value comes from the copying function, so this checks that the two agree, not that
// either matches a published vector. The fixed key and nonce make the result repeatable; they are
// for this comparison only.
TEST(MediaUpload, SealingInPlaceMatchesASealedCopy) {
    const std::string key(32, 'k'), nonce(12, 'n'), text = "a picture's bytes";
    std::vector<std::byte> copy = vault_core::gcm_seal(vault_core::bytes_of(key), vault_core::bytes_of(nonce), "",
                                                       vault_core::bytes_of(text));
    // The 16 spare bytes at the end take the authentication tag. The text has 17 bytes, so the
    // buffer has 33, the same size as the sealed copy; neither contains the nonce.
    std::string buffer = text + std::string(16, '\0');
    auto bytes = std::as_writable_bytes(std::span(buffer.data(), buffer.size()));
    // Input and output start at the same address: the input is the first 17 bytes of the 33-byte
    // output span. A change to the sealing code must keep this full overlap working.
    vault_core::gcm_seal_into(vault_core::bytes_of(key), vault_core::bytes_of(nonce), "", bytes.first(text.size()),
                              bytes);
    EXPECT_EQ(buffer, std::string(reinterpret_cast<const char*>(copy.data()), copy.size()));
}

// All the slashes at the end go, not just one, and a path in the base such as /api stays.
TEST(MediaUpload, TheUploadUrlDropsTrailingSlashes) {
    EXPECT_EQ(attachment_upload_url("https://c.test"), "https://c.test/documents/attachments");
    EXPECT_EQ(attachment_upload_url("https://c.test/api///"), "https://c.test/api/documents/attachments");
}

// A host of the test's own: settings and credentials as the test sets
// them, uploads recorded and answered as the test says.
class FakeHost final : public MediaHost {
public:
    std::vector<std::string> folders;
    bool any_folder = true;
    std::vector<fs::path> own;
    // The base ends in a slash on purpose, so the url recorded by an upload also shows that no
    // double slash gets through.
    std::optional<CloudCredentials> credentials = CloudCredentials{"https://cloud.test/", "tok"};
    // The outcome is either the storage's answer, with status and body, or a plain string that
    // describes a failure to get one. A test assigns the kind it needs before the call.
    UploadOutcome answer = StorageAnswer{201, R"({"url":"https://files.test/1"})"};
    std::vector<std::pair<std::string, AttachmentUpload>> uploads;  // url, upload

    std::vector<std::string> attachment_folders() override { return folders; }
    bool attachment_any_folder() override { return any_folder; }
    std::vector<fs::path> own_data_folders() override { return own; }
    std::optional<CloudCredentials> cloud_credentials() override { return credentials; }
    // The arguments are taken by value, so they live in the coroutine's frame and don't depend on
    // the caller's variables if it is resumed later.
    asio::awaitable<UploadOutcome> upload_attachment(std::string url, std::string token,
                                                     AttachmentUpload upload) override {
        // This reads the credentials without a check, so an upload attempted while signed out
        // would be an error in the test run; the tool has to stop before this point.
        EXPECT_EQ(token, credentials->bearer_token);
        uploads.emplace_back(std::move(url), std::move(upload));
        // The answer is copied, not moved out, so one setting serves every upload until the test
        // changes it.
        co_return answer;
    }
};

// Runs the real tool on real files in a temporary folder, with only the host replaced. Each test
// gets a new host with any folder allowed and a signed-in user, so a test changes just the
// settings it is about.
class MediaToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        own_ = dir_.path() / "own";
        fs::create_directories(own_ / "logs");
        // The list holds a folder that does not exist and one nested in another, so every call in
        // these tests also shows that such entries do no harm.
        host_->own = {own_, own_ / "missing", own_ / "logs"};
    }

    // The name may contain folders, as in "shots/a.png"; missing parents are made first because
    // opening the stream would not create them. The stream is a temporary, so the file is flushed
    // and closed before the path is returned.
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = dir_.path() / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The tool's coroutine runs on a worker while the test thread blocks in get(). That wait is
    // what keeps the local tool alive for the whole call, and it also rethrows an exception from
    // the coroutine in the test.
    MediaResult call(Json args) {
        MediaTool tool(host_, runtime_);
        return asio::co_spawn(runtime_.worker_executor(), tool.call(std::move(args)), asio::use_future).get();
    }
    // The refusal's code and message, or "<ok>".
    std::pair<std::string, std::string> refusal(Json args) {
        MediaResult got = call(std::move(args));
        if (auto* e = std::get_if<MediaToolError>(&got)) return {e->code, e->message};
        return {"<ok>", ""};
    }
    // A refusal is recorded as a failure without stopping the test, and the caller then gets a
    // null value instead of the result.
    Json ok(Json args) {
        MediaResult got = call(std::move(args));
        if (auto* e = std::get_if<MediaToolError>(&got)) ADD_FAILURE() << e->code << ": " << e->message;
        return std::holds_alternative<Json>(got) ? std::get<Json>(got) : Json();
    }
    // The extra fields are written last, so they can add to the defaults or replace them.
    Json doc(const fs::path& p, Json extra = Json::object()) {
        Json args = {{"path", p.string()}, {"document_id", "doc1"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }

    // Members are destroyed in reverse order, so the folder declared first outlasts the runtime
    // and whatever still runs on it.
    test::TempDir dir_;
    fs::path own_;
    Runtime runtime_{RuntimeOptions{2, 4, 1}};
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// The rows fix the order of the checks: both ids or neither, then the form of the id, then the
// scope, then the path. The first row breaks several rules at once and must report the ids, and
// the rows without a path must report their id or scope.
TEST_F(MediaToolTest, ArgumentsAreCheckedIdsFirst) {
    const std::string both = "Pass task_id (for a comment) or document_id (for a document), not both.";
    const std::string neither = "Pass task_id (with board_id) for a comment, or document_id for a document.";
    const std::string scope = R"(scope must be "personal", "personal/<workspaceId>" or "team:<teamId>".)";
    struct Case {
        Json args;
        std::string message;
    };
    // An empty or non-string id counts as absent, so an empty task_id beside a document_id leaves
    // the document in charge. A scope is stricter: the number 7 is refused, not ignored.
    const Case cases[] = {
        {{{"path", "rel"}, {"task_id", "t1"}, {"document_id", "d1"}, {"scope", "bad"}}, both},
        {{{"path", "/x"}}, neither},
        {{{"path", "/x"}, {"task_id", ""}, {"document_id", ""}}, neither},
        {{{"path", "/x"}, {"task_id", 5}, {"board_id", "b"}}, neither},
        {{{"task_id", std::string(61, 'a')}}, "task_id is not a valid task id."},
        {{{"task_id", "a.b"}}, "task_id is not a valid task id."},
        {{{"document_id", "a b"}}, "document_id is not a valid document id."},
        {{{"task_id", ""}, {"document_id", "a b"}}, "document_id is not a valid document id."},
        {{{"document_id", "d"}, {"scope", "team:"}}, scope},
        {{{"document_id", "d"}, {"scope", "team:12a"}}, scope},
        {{{"document_id", "d"}, {"scope", "Personal"}}, scope},
        {{{"document_id", "d"}, {"scope", "personal/"}}, scope},
        {{{"document_id", "d"}, {"scope", "personal/a.b"}}, scope},
        {{{"document_id", "d"}, {"scope", 7}}, scope},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(refusal(c.args), std::pair(std::string("invalid_arguments"), c.message));
    }
    EXPECT_TRUE(host_->uploads.empty());
}

// The calls share one host and run from the open setting to the listed one, so their order
// matters: the folder list is empty for the first two refusals after any_folder is cleared, and is
// filled only after that.
TEST_F(MediaToolTest, PathsAndFoldersAreCheckedBeforeTheFileIsRead) {
    fs::path shot = file("shots/a.png", kPng);
    file("own/logs/log.png", kPng);
    fs::create_directories(dir_.path() / "data2");
    // The name data2 starts with the name of the folder data, which is allowed later. A comparison
    // of path strings by prefix would let this file in; one by whole path components doesn't.
    fs::path sibling = file("data2/b.png", kPng);
    fs::path link = dir_.path() / "link.png";
    fs::create_symlink(own_ / "logs" / "log.png", link);

    const std::pair<std::string, std::string> own{"folder_not_allowed",
        "That file is inside Zolvet's own data folders, which agents may not read. Use a screenshot or recording "
        "saved elsewhere."};
    const std::pair<std::string, std::string> outside{"folder_not_allowed",
        "That file is outside the folders the user allowed for attachments (Settings \u2192 MCP \u2192 Attachments). "
        "Save it into one of them, or ask the user to allow its folder."};
    // Any folder (the default): only the own folders are closed, links seen through.
    EXPECT_EQ(refusal(doc(own_ / "logs" / "log.png")), own);
    EXPECT_EQ(refusal(doc(link)), own);
    EXPECT_EQ(refusal(doc("relative/a.png")), std::pair("invalid_path"s, "path must be an absolute path to a file."s));
    EXPECT_EQ(refusal(Json{{"document_id", "d"}}), std::pair("invalid_path"s, "path must be an absolute path to a file."s));
    EXPECT_EQ(refusal(doc(dir_.path() / "nothing.png")), std::pair("not_found"s, "No file at that path."s));
    EXPECT_EQ(refusal(doc(dir_.path() / "shots")), std::pair("not_found"s, "That path is not a file."s));
    EXPECT_EQ(refusal(doc(shot)).first, "<ok>");
    // A NUL would end the path at the system call, on the real file: refused
    // before anything else is looked at.
    const auto nul = std::pair("invalid_path"s, "path must not contain a NUL character."s);
    // The accepted screenshot above has already been uploaded, so the count is compared with this
    // value and not with zero.
    const std::size_t uploaded = host_->uploads.size();
    // The NUL is built as a one-character string because appending the literal "\0" would add
    // nothing.
    EXPECT_EQ(refusal(doc(shot.string() + std::string(1, '\0') + ".txt")), nul);
    EXPECT_EQ(refusal(Json{{"path", shot.string() + std::string(1, '\0')}, {"task_id", ""}}), nul);
    EXPECT_EQ(host_->uploads.size(), uploaded);

    // Only listed folders: no list at all refuses whatever the path.
    host_->any_folder = false;
    EXPECT_EQ(refusal(doc(shot)).first, "no_folder_allowed");
    // With any folder allowed, a relative path gives invalid_path; here the empty list is reported
    // first.
    EXPECT_EQ(refusal(doc("relative")).second,
              "No folder is allowed for attachments. The user adds one in Zolvet \u2192 Settings \u2192 MCP \u2192 "
              "Attachments (a folder picker); ask them to, then try again.");
    // A folder that is gone is skipped; data2 is not inside data.
    host_->folders = {(dir_.path() / "gone").string(), (dir_.path() / "data").string(), (dir_.path() / "shots").string()};
    // The folder data must exist here, or it would be skipped as gone and the sibling check would
    // prove nothing about similar names.
    fs::create_directories(dir_.path() / "data");
    EXPECT_EQ(refusal(doc(sibling)), outside);
    EXPECT_EQ(refusal(doc(shot)).first, "<ok>");
    // A listed folder inside the own folders still opens nothing there.
    host_->folders.push_back((own_ / "logs").string());
    EXPECT_EQ(refusal(doc(own_ / "logs" / "log.png")), own);
}

TEST_F(MediaToolTest, SizesAreBoundedAtFortyEightMegabytes) {
    EXPECT_EQ(refusal(doc(file("empty.png", ""))), std::pair("empty_file"s, "The file is empty."s));
    // Sparse files: only the first block holds data.
    auto sparse = [&](const std::string& name, std::uint64_t size) {
        fs::path p = file(name, kPng);
        fs::resize_file(p, size);
        return p;
    };
    // The file grows with zeros after a genuine PNG signature, so type detection passes and size
    // alone decides. The cap itself is accepted and one byte more is refused.
    Json at_cap = ok(doc(sparse("cap.png", kMaxAttachmentBytes)));
    EXPECT_EQ(at_cap["attachment"]["size"], kMaxAttachmentBytes);
    ASSERT_EQ(host_->uploads.size(), 1u);
    // Sealing adds 28 bytes, a 12-byte nonce and a 16-byte tag. The cap applies to the file, so
    // the blob may exceed it by that much.
    EXPECT_EQ(host_->uploads[0].second.data.size(), kMaxAttachmentBytes + 28);
    EXPECT_EQ(refusal(doc(sparse("over.png", kMaxAttachmentBytes + 1))),
              std::pair("too_large"s, "Attachments can be up to 48 MB; this file is larger."s));
    EXPECT_EQ(refusal(doc(file("text.png", "not a picture"))),
              std::pair("unsupported_type"s,
                        "Only images (PNG, JPEG, GIF, WebP) and videos (MP4, MOV, WebM) can be attached."s));
}

TEST_F(MediaToolTest, TheBlobOpensWithTheAnsweredKey) {
    // The name says MOV but the brand is isom, so the upload must be named clip.mp4. The content
    // has 12 + 5000 = 5012 bytes.
    const std::string content = "\0\0\0\x18" "ftypisom"s + std::string(5000, '\x42');
    Json result = ok(doc(file("clip.MOV", content), {{"scope", "team:0042"}}));
    ASSERT_EQ(host_->uploads.size(), 1u);
    // These names refer into the host's vector. The second upload below may move its elements, so
    // url and upload must not be used after it; the reference a points into result and stays good.
    const auto& [url, upload] = host_->uploads[0];
    EXPECT_EQ(url, "https://cloud.test/documents/attachments");
    EXPECT_EQ(upload.name, "clip.mp4");
    EXPECT_EQ(upload.mime, "video/mp4");
    EXPECT_EQ(upload.doc_uid, "doc1");
    EXPECT_EQ(upload.scope_type, "team");
    EXPECT_EQ(upload.team_id, "0042");  // leading zeros kept
    // The size sent is that of the file, 5012, not that of the sealed blob.
    EXPECT_EQ(upload.size, content.size());

    const Json& a = result["attachment"];
    EXPECT_EQ(result.begin().key(), "attachment");
    std::vector<std::string> keys;
    for (auto& [k, v] : a.items()) keys.push_back(k);
    // The order of the keys is part of the check, so it relies on Json keeping the order of
    // insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "key", "name", "mime", "size"}));
    EXPECT_EQ(a["url"], "https://files.test/1");
    EXPECT_EQ(a["name"], "clip.mp4");
    // A 32-byte key takes 44 base64 characters: 11 groups of four, the last one padded.
    ASSERT_EQ(a["key"].get<std::string>().size(), 44u);
    auto key = decode_base64(a["key"].get<std::string>());
    ASSERT_TRUE(key);
    const std::string& blob = upload.data;
    // The blob is nonce, ciphertext, tag: 12 + 5012 + 16 = 5040 bytes. Opening it takes the first
    // 12 bytes as the nonce and the rest, tag included, as the sealed text.
    ASSERT_EQ(blob.size(), 12 + content.size() + 16);
    SecretBytes opened = vault_core::gcm_open(vault_core::bytes_of(*key), vault_core::bytes_of(blob.substr(0, 12)), "",
                                              vault_core::bytes_of(blob.substr(12)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data()), opened.size()), content);
    EXPECT_EQ(result["next"],
              "Pass this attachment object to document_write `attachments` (same document_id and scope); a line "
              "\"\xF0\x9F\x96\xBC Image: <name>\" (\"\xE2\x96\xB6 Video: <name>\" for a video) in `content` places "
              "it, else it goes at the end.");

    // A comment, personal with a workspace: no team id.
    Json comment = ok({{"path", file("b.jpg", kJpeg).string()}, {"task_id", "t9"}, {"board_id", "b"},
                       {"scope", "personal/ws_1"}});
    EXPECT_EQ(comment["next"], "Pass this attachment object to board_comment_add `attachments` to post it in a comment.");
    // A comment has no document of its own, so its uid is the task id with "-cmt" added.
    EXPECT_EQ(host_->uploads[1].second.doc_uid, "t9-cmt");
    EXPECT_EQ(host_->uploads[1].second.scope_type, "personal");
    EXPECT_EQ(host_->uploads[1].second.team_id, std::nullopt);
    // Two uploads never share a key.
    EXPECT_NE(comment["attachment"]["key"], a["key"]);
}

TEST_F(MediaToolTest, NoIdentityOrNoAnswerIsReportedWithoutDetail) {
    fs::path shot = file("a.gif", "GIF89a....");
    host_->credentials.reset();
    EXPECT_EQ(refusal(doc(shot)),
              std::pair("sign_in_required"s, "The user is not signed in to Zolvet; attachments are stored in their account."s));
    host_->credentials = CloudCredentials{"https://c.test", "tok"};
    // The failure text contains the server's url. The expected message is fixed, so none of that
    // text may reach the agent.
    host_->answer = std::string("could not connect to server for url (https://c.test/documents/attachments)");
    EXPECT_EQ(refusal(doc(shot)), std::pair("offline"s, "Could not reach the Zolvet server. Try again when online."s));
    host_->answer = StorageAnswer{403, ""};
    EXPECT_EQ(refusal(doc(shot)), std::pair("forbidden"s, "No write access to that scope."s));
}

// The application's host against the fake cloud's storage.
class MediaStorage : public test::SharedFakeCloudSuite<> {
protected:
    // The engine state has to be registered before sign_in, which looks it up. The fake cloud is
    // shared by the tests of the suite, so faults, logged requests, stored attachments and the
    // configured status are all reset; one test below leaves the status at 200.
    void SetUp() override {
        app_.states().manage(std::make_shared<http::TransferLoop>());
        sync::register_engine_state(app_);
        sign_in(cloud_->base_url() + "/");
        cloud_->control("DELETE", "faults");
        cloud_->control("DELETE", "requests");
        cloud_->control("DELETE", "attachments");
        cloud_->control("POST", "config", R"({"attachment_status": 201})");
        shot_ = dir_.path() / "outside" / "shot.webp";
        fs::create_directories(shot_.parent_path());
        // The header has 16 bytes and the filler 3000, which gives the 3016 expected below.
        std::ofstream(shot_, std::ios::binary) << "RIFF\x10\0\0\0WEBPVP8 "s + std::string(3000, 'w');
    }
    void sign_in(const std::string& base, const std::string& token = "tok") {
        app_.state<sync::EngineState>()->auth.set(sync::SyncAuth{base, "dev1", token, "u1"});
    }
    MediaResult upload(Json extra = Json::object()) {
        Json args = {{"path", shot_.string()}, {"task_id", "t1"}, {"board_id", "b1"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        MediaTool tool(app_media_host(app_), runtime_);
        return asio::co_spawn(runtime_.worker_executor(), tool.call(std::move(args)), asio::use_future).get();
    }
    std::string code_of(MediaResult got) {
        if (auto* e = std::get_if<MediaToolError>(&got)) return e->code + ": " + e->message;
        return "<ok>";
    }
    static void fault(const std::string& fields) {
        // The fields are pasted into a JSON object after a comma, so they must be at least one
        // complete member, without the braces.
        cloud_->control("POST", "faults", R"({"method":"POST","path":"/documents/attachments",)" + fields + "}");
    }

    test::TempDir dir_;
    fs::path shot_;
    Runtime runtime_;
    NullEmitter emitter_;
    // The application is built from the runtime, the emitter and the folder, so it is declared
    // after them and destroyed before them.
    lib::App app_{runtime_, emitter_, lib::AppPaths{dir_.path() / "data", dir_.path() / "config", dir_.path() / "cache"}};
};

TEST_F(MediaStorage, TheStorageGetsTheBlobAndTheFieldsInOrder) {
    MediaResult got = upload({{"scope", "team:7"}});
    ASSERT_EQ(code_of(got), "<ok>");
    const Json& a = std::get<Json>(got)["attachment"];
    EXPECT_EQ(a["url"], "https://files.test/attachments/1");
    EXPECT_EQ(a["name"], "shot.webp");

    Json stored = Json::parse(cloud_->control("GET", "attachments"));
    ASSERT_EQ(stored.size(), 1u);
    std::vector<std::string> names;
    for (const auto& part : stored[0]) names.push_back(part["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"file", "name", "mime", "size", "doc_uid", "scope_type", "team_id"}));
    const Json& file = stored[0][0];
    // The part is named .bin and typed as plain bytes because it holds ciphertext; the real name
    // and type travel in the fields after it.
    EXPECT_EQ(file["filename"], "shot.webp.bin");
    EXPECT_EQ(file["content_type"], "application/octet-stream");
    // The fake cloud reports each part's data in hex, which also carries the binary blob through
    // JSON intact.
    auto text = [&](std::size_t i) { return try_decode_hex(stored[0][i]["data"].get<std::string>()).bytes_or_error; };
    EXPECT_EQ(text(1), "shot.webp");
    EXPECT_EQ(text(2), "image/webp");
    EXPECT_EQ(text(3), "3016");
    EXPECT_EQ(text(4), "t1-cmt");
    EXPECT_EQ(text(5), "team");
    EXPECT_EQ(text(6), "7");
    for (std::size_t i = 1; i < 7; ++i) EXPECT_TRUE(stored[0][i]["content_type"].is_null());

    std::string blob = text(0);
    auto key = decode_base64(a["key"].get<std::string>());
    SecretBytes opened = vault_core::gcm_open(vault_core::bytes_of(*key), vault_core::bytes_of(blob.substr(0, 12)), "",
                                              vault_core::bytes_of(blob.substr(12)));
    EXPECT_EQ(opened.size(), 3016u);

    // One header of the tool's own: the token.
    Json log = Json::parse(cloud_->control("GET", "requests"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/documents/attachments");
    // The flag is needed because the loop alone would pass if the header were absent.
    bool authorised = false;
    for (const auto& h : log[0]["headers"]) {
        std::string name = h[0];
        if (name == "Authorization") authorised = h[1] == "Bearer tok";
        EXPECT_NE(name, "User-Agent");
    }
    EXPECT_TRUE(authorised);
}

TEST_F(MediaStorage, EachRefusalOfTheStorageHasItsCode) {
    struct Case {
        std::string fault;
        std::string code;
    };
    const Case cases[] = {
        {R"("status":402,"body":"{\"code\":\"storage_full\",\"error\":\"Your file storage is full (5 GB).\"}")",
         "storage_full: Your file storage is full (5 GB). Tell the user; do not retry with the same file. Removing old "
         "documents or attachments frees space."},
        {R"("status":403,"body":"")", "forbidden: No write access to that scope."},
        {R"("status":413,"body":"{\"code\":\"storage_full\"}")",
         "storage_full: The user's file storage is full. Tell the user; do not retry with the same file. Removing old "
         "documents or attachments frees space."},
        {R"("status":413,"body":"{}")", "too_large: The server refused the file as too large."},
        {R"("status":422,"body":"")", "unsupported_type: The server does not accept this file type yet."},
        {R"("status":503,"body":"")", "storage_unconfigured: File storage is not configured on this server."},
        {R"("status":200,"body":"{\"id\":1}")", "write_failed: The server did not return the attachment."},
        {R"("status":200,"body_hex":"7b2275726c223a2268ff227d")", "write_failed: The server did not return the attachment."},
        {R"("reset":true)", "offline: Could not reach the Zolvet server. Try again when online."},
    };
    // Each round sets its own fault just before its upload. The plain upload after the loop sets
    // none and expects success, so the faults must be used up by then.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fault(c.fault);
        EXPECT_EQ(code_of(upload()), c.code);
    }
    cloud_->control("POST", "config", R"({"attachment_status": 200})");
    EXPECT_EQ(code_of(upload()), "<ok>");
    // The fake cloud does not accept this token, so the message is the one for a 401, not the one
    // for a user who never signed in.
    sign_in(cloud_->base_url(), "stale");
    EXPECT_EQ(code_of(upload()), "sign_in_required: The user's Zolvet session has expired.");
}

TEST_F(MediaStorage, TheTokenGoesOnlyToASafeBase) {
    // Plain http beyond this machine, another scheme, no URL: no request at all.
    for (std::string base : {"http://192.0.2.1:9", "ftp://127.0.0.1/", "cloud.test"}) {
        sign_in(base);
        // An unsuitable base is reported with the same words as an unreachable server, while the
        // signed-out case below has its own code.
        EXPECT_EQ(code_of(upload()), "offline: Could not reach the Zolvet server. Try again when online.") << base;
    }
    EXPECT_EQ(Json::parse(cloud_->control("GET", "requests")).size(), 0u);
    app_.state<sync::EngineState>()->auth.set(std::nullopt);
    EXPECT_EQ(code_of(upload()),
              "sign_in_required: The user is not signed in to Zolvet; attachments are stored in their account.");
}

TEST_F(MediaStorage, AStalledStorageCostsOneBoundedCall) {
    // The limit of 1.5 seconds ends the call well before the 5-second stall. The delayed answer is
    // a valid 201 with a url, so only the limit can cause the failure. It is reported as
    // write_failed and not as offline, unlike the reset connection above.
    set_attachment_upload_limit_for_test(std::chrono::milliseconds(1500));
    fault(R"("stall_ms":5000,"status":201,"body":"{\"url\":\"https://f/1\"}")");
    EXPECT_EQ(code_of(upload()), "write_failed: The server did not return the attachment.");
    // The limit is not held by the fixture, so it must be put back for later tests. The check
    // above is an EXPECT so that a failure there still reaches this line.
    set_attachment_upload_limit_for_test(kAttachmentUploadLimit);
}

}  // namespace
}  // namespace zolvet::mcp
