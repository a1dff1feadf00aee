/*
 * Checks the path from a request to an embedded file. `asset_key` turns the request into a key,
 * `serve_asset` tries that key and then its fallbacks, and the table finds an entry through a
 * perfect hash and decodes its Brotli stream. Some tests use the embedded table and others a small
 * `TestTable`, whose contents they choose themselves. The content security policy sent with HTML
 * pages is checked directive by directive.
 */
#include "generated/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generated/csp.h"
#include "generated/perfect_hash.h"

namespace zolvet::generated {
namespace {

// Returns the first header of that exact name. The marker for a header that is not there keeps it
// apart from one that is present but empty.
std::string header(const AssetResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
        if (k == name) return v;
    }
    return "<absent>";
}

std::string compress(std::string_view data) {
    // `size` goes in as the capacity of the buffer and comes out as the length of the stream,
    // which is why the string is cut to it afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A table built at run time the way the asset compiler builds one.
class TestTable {
public:
    explicit TestTable(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
        std::vector<std::string> keys;
        for (const auto& f : files_) keys.push_back(f.first);
        auto ph = build_perfect_hash(keys);
        EXPECT_TRUE(ph.has_value());
        for (const auto& f : files_) streams_.push_back(compress(f.second));
        for (std::size_t slot = 0; slot < keys.size(); ++slot) {
            // `order` gives, for a slot in the table, the index of the key that belongs there. The
            // entries must be laid out in slot order, not in the order of `files_`, or lookups
            // would land on the wrong entry.
            std::size_t k = ph->order[slot];
            entries_.push_back({files_[k].first, streams_[k], files_[k].second.size()});
        }
        displacements_ = ph->displacements;
        seed_ = ph->seed;
    }
    // The table is built from this object's members, and the tests keep the `TestTable` alive for
    // as long as they use it.
    AssetTable table() const { return AssetTable(entries_, displacements_, seed_); }

private:
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::string> streams_;
    std::vector<EmbeddedAsset> entries_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements_;
    std::uint64_t seed_ = 0;
};

// Each request must give the same body as the file it should resolve to. Unknown paths answer 200
// with the index page, so that routes of the interface work; the same holds for a script that does
// not exist, which therefore yields HTML and not an error.
TEST(EmbeddedAssets, RequestsServeTheRightFile) {
    struct Case {
        std::string_view request;
        std::string_view served_like;  // the request that names the file directly
        std::string_view mime;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/workspace/42/requests", "/index.html", "text/html"},  // a route of the interface
        {"/static/js/missing.3f2a.js", "/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},  // letter case differs: not the file, falls back
        {"/test-response", "/test-response.html", "text/html"},
        {"/test-response/", "/test-response.html", "text/html"},
        {"/assets/app%20icons/zolvet.svg", "/assets/app icons/zolvet.svg", "image/svg+xml"},
        {"/assets\\app%20icons\\zolvet.svg", "/assets/app icons/zolvet.svg", "image/svg+xml"},
        {"//assets/./app%20icons//zolvet.svg", "/assets/app icons/zolvet.svg", "image/svg+xml"},
        {"/extension-guest-boot.js", "/extension-guest-boot.js", "text/javascript"},
        {"/main.js", "/main.js", "text/javascript"},
        {"/style.css", "/style.css", "text/css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        AssetResponse r = serve_asset(c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.mime_type, c.mime);
        EXPECT_EQ(header(r, "Content-Type"), c.mime);
        // The substitute text makes the comparison fail if the expected file is not in the table,
        // where an empty string could match an empty body.
        EXPECT_EQ(r.body, embedded_assets().get(c.served_like).value_or("<missing>"));
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "zolvet-app://localhost");
        // The policy goes out with HTML responses and is left off scripts, styles and images.
        if (c.mime == "text/html") {
            EXPECT_EQ(header(r, "Content-Security-Policy"), content_security_policy());
        } else {
            EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
        }
    }
}

TEST(EmbeddedAssets, TableHoldsTheInterfaceFilesUnderExactKeys) {
    const AssetTable& t = embedded_assets();
    for (std::string_view key : {"/index.html", "/extension-guest-boot.js", "/test-response.html",
                                 "/assets/app icons/zolvet.svg"}) {
        SCOPED_TRACE(key);
        ASSERT_NE(t.find(key), nullptr);
        EXPECT_EQ(t.find(key)->key, key);
    }
    // `find` does no normalising: letter case, the leading slash and percent escapes must already
    // be right. Turning "/" into the index page is the work of `asset_key`, so here it finds
    // nothing.
    for (std::string_view key : {"/INDEX.HTML", "index.html", "/assets/app%20icons/zolvet.svg", "", "/"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(t.find(key), nullptr);
    }
    EXPECT_NE(t.get("/index.html")->find("<title>Zolvet</title>"), std::string::npos);
    // Nothing below a CMake build folder inside build/ is embedded.
    for (const auto& e : t.entries()) EXPECT_EQ(e.key.find("CMake"), std::string_view::npos) << e.key;
}

// The table has no "/index.html", so the last fallback fails as well. The origin header is still
// sent, while the type and the policy are left out.
TEST(EmbeddedAssets, NothingMatchingAnswersStatus500WithTheOriginHeader) {
    TestTable files({std::pair<std::string, std::string>{"/app.js", "console.log(1)"}});
    AssetResponse r = serve_asset(files.table(), "/missing", "zolvet-app://localhost");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "zolvet-app://localhost");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
    EXPECT_EQ(header(r, "Content-Type"), "<absent>");
}

// For "/docs" both "/docs.html" and "/docs/index.html" exist, so the answer shows which is tried
// first. "/guide" has just the folder form, and "/nothing" ends at the root page.
TEST(EmbeddedAssets, FallbacksAreTriedInOrder) {
    TestTable files({{"/index.html", "<!doctype html>root"},
                     {"/docs.html", "<!doctype html>docs page"},
                     {"/docs/index.html", "<!doctype html>docs folder"},
                     {"/guide/index.html", "<!doctype html>guide folder"}});
    AssetTable t = files.table();
    EXPECT_EQ(serve_asset(t, "/docs", "o").body, "<!doctype html>docs page");  // ".html" before "/index.html"
    EXPECT_EQ(serve_asset(t, "/guide", "o").body, "<!doctype html>guide folder");
    EXPECT_EQ(serve_asset(t, "/nothing", "o").body, "<!doctype html>root");
    EXPECT_EQ(header(serve_asset(t, "/docs", "http://x"), "Access-Control-Allow-Origin"), "http://x");
}

TEST(EmbeddedAssets, StreamThatDoesNotDecodeCountsAsAbsent) {
    const std::string good = compress("hello");
    const EmbeddedAsset entries[] = {{"/a.txt", "\xff\xff\xff garbage", 5}};
    auto ph = build_perfect_hash({"/a.txt"});
    AssetTable t(entries, ph->displacements, ph->seed);
    // `find` looks at the key alone and succeeds; the damage shows when `get` decodes. Serving
    // then goes on as if the file were not there, and with no index page in this table it ends in
    // status 500.
    EXPECT_NE(t.find("/a.txt"), nullptr);
    EXPECT_FALSE(t.get("/a.txt").has_value());
    EXPECT_EQ(serve_asset(t, "/a.txt", "o").status, 500);
    // A stream longer than its recorded size is refused too.
    EXPECT_FALSE(decode_brotli(good, 4).has_value());
    EXPECT_EQ(decode_brotli(good, 5).value_or(""), "hello");
}

// A perfect hash sends an unknown string to some slot too, so a lookup has to compare the stored
// key as well. The numbers run from 0 to 599, which makes 600 the nearest name that must not be
// found.
TEST(EmbeddedAssets, PerfectHashFindsEveryKeyAndNoOther) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 600; ++i) files.push_back({"/static/js/" + std::to_string(i) + ".chunk.js", std::to_string(i)});
    TestTable built(files);
    AssetTable t = built.table();
    for (const auto& [key, content] : files) {
        ASSERT_NE(t.find(key), nullptr) << key;
        EXPECT_EQ(t.get(key).value_or(""), content);
    }
    EXPECT_EQ(t.find("/static/js/600.chunk.js"), nullptr);
    EXPECT_EQ(t.find("/STATIC/js/1.chunk.js"), nullptr);
    // Two equal keys hash to the same slot whatever the seed, so no perfect hash exists and the
    // builder returns nothing.
    EXPECT_FALSE(build_perfect_hash({"/a", "/b", "/a"}).has_value());
}

// Escapes are decoded, backslashes become slashes, a trailing slash is dropped and an empty result
// becomes the index page. `%2F` decodes to a real separator. The byte from `%FF` is not valid
// UTF-8 and becomes the three bytes of U+FFFD, while a '%' without two hex digits after it stays
// as it is.
TEST(AssetKey, RequestPathsBecomeKeys) {
    struct Case {
        std::string_view request;
        std::string_view key;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/a/b.js", "/a/b.js"},
        {"/a/b/", "/a/b"},
        {"/a%20b/c.png", "/a b/c.png"},
        {"/a%2Fb", "/a/b"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
        {"/bad%FF.txt", "/bad\xEF\xBF\xBD.txt"},  // not UTF-8: replaced
        {"/100%.txt", "/100%.txt"},             // no escape: kept
        {"/%zz", "/%zz"},
        {"/a\\b", "/a/b"},
        {"/../etc/passwd", "/../etc/passwd"},  // a literal component no key holds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(asset_key(c.request), c.key);
    }
}

// Splits the policy at "; " and takes the text up to the first space as the directive's name, so
// an added, lost or reordered directive shows up in the list.
TEST(ContentSecurityPolicy, HasElevenDirectivesInOrder) {
    std::string_view policy = content_security_policy();
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        std::size_t end = policy.find("; ", start);
        // The last directive has no separator after it, so the `npos` length takes the rest of the
        // string, and the loop ends once its name is stored.
        std::string_view directive = policy.substr(start, end == std::string_view::npos ? end : end - start);
        names.emplace_back(directive.substr(0, directive.find(' ')));
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "connect-src", "img-src", "media-src",
                                               "frame-src", "style-src", "font-src", "worker-src", "object-src",
                                               "base-uri"}));
    EXPECT_NE(policy.back(), ';');
    EXPECT_EQ(policy.find("unsafe-eval"), std::string_view::npos);
    EXPECT_NE(policy.find("script-src 'self' blob: http://zolvet-app.localhost/extension-guest-boot.js "
                          "zolvet-app://localhost/extension-guest-boot.js;"),
              std::string_view::npos);
    EXPECT_NE(policy.find("object-src 'none'; base-uri 'self'"), std::string_view::npos);
    const std::size_t frame = policy.find("frame-src");
    // The search is confined to the text between "frame-src" and the next semicolon, because
    // 'self' does occur in other directives.
    EXPECT_EQ(policy.substr(frame, policy.find(';', frame) - frame).find("'self'"), std::string_view::npos);
}

}  // namespace
}  // namespace zolvet::generated
