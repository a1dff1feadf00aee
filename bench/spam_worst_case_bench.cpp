// Worst-case spam scoring: a 26,214,400-byte message whose HTML holds a
// 24 MiB data: image in a quoted src, scored against one memcpy of that HTML
// (the floor of any pass over it). Prints both times and the ratio.
#include <chrono>
#include <cstdio>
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
    return 0;
}
