// Worst-case spam scoring: a 26,214,400-byte message whose HTML holds a
// 24 MiB data: image in a quoted src, scored against one memcpy of that HTML
// (the floor of any pass over it). Prints both times and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mail_catcher/spam.h"

int main() {
    using Clock = std::chrono::steady_clock;
    zolvet::mail_catcher::ParsedMail mail;
    mail.from = "a@example.com";
    mail.to = {"b@example.com"};
    mail.subject = "Inline picture";
    mail.headers = {{"Message-ID", "<1@example.com>"}};
    mail.date = "2026-01-01T00:00:00+00:00";
    std::string html = "<p>Look at this</p><img src=\"data:image/png;base64,";
    html.append(24 * 1024 * 1024, 'A');
    html += "\"><p>Bye</p>";
    html.append(26'214'400 - html.size(), ' ');
    mail.html = html;
    std::vector<char> copy(html.size());
    double best_copy = 1e9, best_score = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        std::memcpy(copy.data(), mail.html->data(), mail.html->size());
        auto t1 = Clock::now();
        auto score = zolvet::mail_catcher::score_spam(mail, "a@example.com", 1);
        auto t2 = Clock::now();
        best_copy = std::min(best_copy, std::chrono::duration<double, std::milli>(t1 - t0).count());
        best_score = std::min(best_score, std::chrono::duration<double, std::milli>(t2 - t1).count());
        if (copy[10] == 0 || score.score < 0) return 1;
    }
    std::printf("memcpy %.2f ms, score_spam %.2f ms, ratio %.1fx\n", best_copy, best_score, best_score / best_copy);

    // An HTML part of 520 KB of entities: the visible text decodes them in
    // its one pass. Against scoring the same size of plain words.
    auto score_html = [&](std::string body) {
        mail.html = std::move(body);
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            auto t0 = Clock::now();
            auto score = zolvet::mail_catcher::score_spam(mail, "a@example.com", 1);
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (score.score < 0) std::abort();
        }
        return best;
    };
    std::string entities, words;
    while (entities.size() < 520 * 1024) entities += "&amp;";
    while (words.size() < entities.size()) words += "plain ";
    double entity_ms = score_html(entities);
    double words_ms = score_html(words);
    std::printf("520 KB of entities: score_spam %.2f ms, of words %.2f ms, ratio %.1fx\n", entity_ms, words_ms,
                entity_ms / words_ms);
    return 0;
}
