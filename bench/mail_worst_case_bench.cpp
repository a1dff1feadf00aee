// Worst-case caught mail: each hostile message stored (parse, spam score,
// insert) and opened (parse and the detail as the host writes it), against
// parsing a plain-text message of the same size. Prints the best of three
// rounds, the parse alone, and the ratios of store and open to the plain parse.
//
//   - one image referenced 5,000 times (237 KB);
//   - an HTML-only body of 2 MiB of "&amp;";
//   - a 520 KB HTML part of entities beside a text part (the scorer reads it);
//   - 600 KB of HTML naming one unknown cid: and 12,000 one-byte inline parts.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "mail_catcher/catcher.h"
#include "mail_catcher/parse.h"
#include "mail_catcher/store.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"

namespace {

using namespace zolvet;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHead = "From: a@example.test\r\nTo: b@example.test\r\nSubject: hostile\r\nMIME-Version: 1.0\r\n";

std::string related(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string out = std::string(kHead) + "Content-Type: multipart/related; boundary=\"b0undary\"\r\n\r\n";
    for (const auto& [headers, body] : parts) out += "--b0undary\r\n" + headers + "\r\n\r\n" + body + "\r\n";
    return out + "--b0undary--\r\n";
}

std::string repeated_image() {
    std::mt19937 random(1);
    std::string image(100'000, '\0');
    for (char& c : image) c = static_cast<char>(random());
    std::string encoded = encode_base64(std::string_view(image)), wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    std::string html = "<html><body>\r\n";
    for (int i = 0; i < 5000; ++i) html += "<img src=\"cid:logo\">\r\n";
    return related({{"Content-Type: text/html; charset=utf-8", html + "</body></html>"},
                    {"Content-Type: image/png\r\nContent-ID: <logo>\r\nContent-Transfer-Encoding: base64", wrapped}});
}

std::string entity_lines(std::size_t bytes) {
    std::string line;
    for (int i = 0; i < 200; ++i) line += "&amp;";
    line += "\r\n";
    std::string out;
    while (out.size() + line.size() <= bytes) out += line;
    return out;
}

std::string entities_only() {
    return std::string(kHead) + "Content-Type: text/html; charset=utf-8\r\n\r\n" + entity_lines(2 * 1024 * 1024);
}

std::string entities_beside_text() {
    return std::string(kHead) + "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
           "--alt\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + entity_lines(520 * 1024) + "\r\n--alt--\r\n";
}

std::string many_parts() {
    std::string line;
    for (int i = 0; i < 45; ++i) line += "<p class=\"c\">text</p>";
    std::string html = "<img src=\"cid:zz\">\r\n";
    while (html.size() < 600'000) html += line + "\r\n";
    std::vector<std::pair<std::string, std::string>> parts{{"Content-Type: text/html; charset=utf-8", html}};
    for (int i = 0; i < 12'000; ++i) parts.emplace_back(fmt::format("Content-Type: image/gif\r\nContent-ID: <p{}>", i), "x");
    return related(parts);
}

std::string plain_of_size(std::size_t size) {
    std::string out = std::string(kHead) + "Content-Type: text/plain\r\n\r\n";
    std::string line(76, 'x');
    while (out.size() + 78 <= size) out += line + "\r\n";
    return out;
}

double best_ms(const std::function<void()>& fn) {
    double best = 1e18;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("zolvet-mail-worst-{}", ::getpid());
    std::filesystem::create_directories(dir);
    Runtime runtime({.workers = 1, .blocking = 1, .io_threads = 1});
    NullEmitter emitter;
    lib::App app(runtime, emitter, lib::AppPaths{});
    app.states().manage(std::make_shared<sync::SyncDb>(
        sync::SyncDbState{dir / "zolvet.db", std::nullopt, sync::open_sync_connection(dir / "zolvet.db")}));
    mail_catcher::MailStoreContext ctx(app);
    ctx.keep = 5000;

    const std::pair<const char*, std::string> messages[] = {
        {"repeated inline image", repeated_image()},
        {"entity-only HTML", entities_only()},
        {"entity HTML beside text", entities_beside_text()},
        {"many inline parts", many_parts()},
    };
    std::printf("%-24s %9s %9s %9s %9s %9s %7s %7s\n", "message", "bytes", "plain ms", "parse ms", "store ms", "open ms",
                "store", "open");
    for (const auto& [name, raw] : messages) {
        std::string plain = plain_of_size(raw.size());
        double parse_plain = best_ms([&] { (void)mail_catcher::parse_mail(plain); });
        double parse = best_ms([&] { (void)mail_catcher::parse_mail(raw); });
        std::int64_t id = 0;
        double store = best_ms([&] { id = mail_catcher::insert_mail_message(ctx, "a@x", {"b@x"}, raw).id; });
        std::size_t written = 0;
        double open = best_ms([&] { written = mail_catcher::get_mail_message(ctx, id)->dump().size(); });
        std::printf("%-24s %9zu %9.2f %9.2f %9.2f %9.2f %6.1fx %6.1fx   (detail %zu bytes)\n", name, raw.size(),
                    parse_plain, parse, store, open, store / parse_plain, open / parse_plain, written);
    }
    runtime.shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
