/*
 * Feeds score_spam a table of messages, each a quiet baseline with a small change, and compares
 * the rules that fired, with their details, as one string. Each case starts from a new message,
 * envelope sender and recipient count, so no case sees another's changes. The expected string
 * lists the hits in the order score_spam returns them, so a rule that fires beside the expected
 * one fails the case as well. The later tests check exact point totals and call the helper
 * functions directly.
 */
#include "mail_catcher/spam.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zolvet::mail_catcher {
namespace {

// A message that fires no rule; each case changes what it needs.
ParsedMail clean_mail() {
    ParsedMail m;
    m.from = "Ann <ann@mail.example.com>";
    m.to = {"bob@example.org"};
    m.subject = "Quarterly report";
    // Message-ID has to stay first, because the "empty angle id" case overwrites headers[0].
    m.headers = {{"Message-ID", "<1@example.com>"}, {"From", "Ann <ann@mail.example.com>"}};
    m.date = "2026-01-01T00:00:00+00:00";
    m.text = "Hello Bob, the report is attached.";
    return m;
}

// Joins the hits in their given order, with a detail in brackets where there is one, as in
// "MANY_RECIPIENTS(11),BULK_NO_UNSUBSCRIBE". An empty result means that no rule fired.
std::string ids(const SpamScore& s) {
    std::string out;
    for (const auto& h : s.hits) {
        if (!out.empty()) out += ",";
        out += h.id;
        if (h.detail) out += "(" + *h.detail + ")";
    }
    return out;
}

struct RuleCase {
    const char* name;
    std::function<void(ParsedMail&, std::string&, std::size_t&)> change;
    std::string fired;  // ids with details, in table order
};

TEST(SpamScore, RulesFireAndStayQuiet) {
    // Sixteen different hosts, h0 to h15, each link ending in a full stop and a space. The case
    // below reads this string through a reference, so it must outlive the table.
    const std::string many_links = [] {
        std::string t;
        for (int i = 0; i < 16; ++i) t += "http://h" + std::to_string(i) + ".example.com/x. ";
        return t;
    }();
    // Several cases come in pairs around a limit: ten recipients stay quiet and eleven fire, nine
    // capital letters stay quiet and ten fire. The digits in "ABCDE FGHI 2026" don't count towards
    // the ten.
    const std::vector<RuleCase> cases = {
        {"clean", [](ParsedMail&, std::string&, std::size_t&) {}, ""},
        {"no id, date, from",
         [](ParsedMail& m, std::string&, std::size_t&) {
             m.headers.clear();
             m.date.reset();
             // With no From address there is nothing to compare, so the envelope sender set by the
             // loop must not add a mismatch hit.
             m.from.clear();
         },
         "MISSING_MESSAGE_ID,MISSING_DATE,MISSING_FROM"},
        {"empty angle id", [](ParsedMail& m, std::string&, std::size_t&) { m.headers[0].second = " <> "; },
         "INVALID_MESSAGE_ID(<>)"},
        {"envelope at a subdomain",
         [](ParsedMail&, std::string& sender, std::size_t&) { sender = "bounce@lists.example.com"; }, ""},
        {"co.uk neighbours",
         [](ParsedMail& m, std::string& sender, std::size_t&) {
             // Both domains end in co.uk. Comparing just the last two labels would find them
             // equal, so the rule has to keep three labels here.
             m.from = "a@shop.co.uk";
             sender = "b@other.co.uk";
         },
         "FROM_ENVELOPE_MISMATCH(shop.co.uk vs other.co.uk)"},
        {"reply-to elsewhere",
         [](ParsedMail& m, std::string&, std::size_t&) { m.headers.push_back({"Reply-To", " Eve <eve@evil.test> "}); },
         "REPLY_TO_MISMATCH(evil.test vs mail.example.com)"},
        {"eleven recipients", [](ParsedMail&, std::string&, std::size_t& n) { n = 11; },
         "MANY_RECIPIENTS(11),BULK_NO_UNSUBSCRIBE"},
        {"ten recipients", [](ParsedMail&, std::string&, std::size_t& n) { n = 10; }, ""},
        {"x-priority 1 (highest)",
         [](ParsedMail& m, std::string&, std::size_t&) { m.headers.push_back({"X-Priority", "1 (Highest)"}); },
         "PRIORITY_SHOUTING(X-Priority)"},
        {"x-priority 3 and importance",
         [](ParsedMail& m, std::string&, std::size_t&) {
             // The first X-Priority header decides: its 3 is harmless and the later 1 is not
             // reported. The hit comes from Importance, whose leading space and capital H must not
             // matter.
             m.headers.push_back({"X-Priority", "3"});
             m.headers.push_back({"X-Priority", "1"});
             m.headers.push_back({"Importance", " High"});
         },
         "PRIORITY_SHOUTING(Importance)"},
        {"caps subject 10", [](ParsedMail& m, std::string&, std::size_t&) { m.subject = "ABCDE FGHIJ 2026"; },
         "SUBJECT_ALL_CAPS"},
        {"caps subject 9", [](ParsedMail& m, std::string&, std::size_t&) { m.subject = "ABCDE FGHI 2026"; }, ""},
        {"punctuation", [](ParsedMail& m, std::string&, std::size_t&) { m.subject = "Now?? cheap"; },
         "SUBJECT_EXCESSIVE_PUNCT"},
        {"fake reply", [](ParsedMail& m, std::string&, std::size_t&) { m.subject = "  RE: your order"; },
         "SUBJECT_FAKE_REPLY"},
        {"real reply",
         [](ParsedMail& m, std::string&, std::size_t&) {
             m.subject = "Re: your order";
             // A References header shows that the message answers an earlier one, so the "Re:"
             // prefix is no longer fake.
             m.headers.push_back({"References", "<0@example.com>"});
         },
         ""},
        {"html image only",
         [](ParsedMail& m, std::string&, std::size_t&) {
             m.text.reset();
             // The caption is visible text, but too short to keep HTML_IMAGE_ONLY from firing.
             m.html = "<p>Caption 10</p><img src=\"data:image/png;base64,AAAA\">";
         },
         "HTML_ONLY,HTML_IMAGE_ONLY"},
        {"empty body", [](ParsedMail& m, std::string&, std::size_t&) { m.text = " \n "; }, "EMPTY_BODY"},
        {"tracking pixel",
         [](ParsedMail& m, std::string&, std::size_t&) {
             // Upper case and the spaces around "=" and ":" must not hide the one-pixel width. The
             // plain text of the baseline stays, so HTML_ONLY keeps quiet.
             m.html = "<p>Enough visible text in this message body.</p><img STYLE = \"WIDTH : 1PX\" src=x>";
         },
         "TRACKING_PIXEL"},
        {"three phrases",
         [](ParsedMail& m, std::string&, std::size_t&) { m.text = "Urgent: CLICK HERE, winner!"; },
         "SPAMMY_PHRASES(click here, winner, urgent)"},
        {"ip literal link",
         [](ParsedMail& m, std::string&, std::size_t&) {
             // The detail is the bare address: the brackets and the port 8 are gone.
             m.html = "<p>Please see the linked page for details.</p><a href=\"http://[::1]:8/x\">page</a>";
         },
         "URL_IP_LITERAL(::1)"},
        {"shortener",
         [](ParsedMail& m, std::string&, std::size_t&) {
             m.html = "<p>Please see the linked page for details.</p><a href=\"https://WWW.bit.ly/x\">go</a>";
         },
         "URL_SHORTENER(bit.ly)"},
        {"link text elsewhere",
         [](ParsedMail& m, std::string&, std::size_t&) {
             m.html = "<p>Please see the linked page for details.</p>"
                      "<a href=\"https://sub.example.com/\">www.example.com</a>"
                      "<a href=\"https://other.test/\">readme.md</a><a href=\"https://other.test/\">10.0.19041.1</a>"
                      "<a href=\"https://evil.test/login\">www.bank.example</a>";
         },
         "LINK_TEXT_MISMATCH(bank.example -> evil.test)"},
        {"sixteen urls", [&](ParsedMail& m, std::string&, std::size_t&) { m.text = many_links; },
         "MANY_LINKS(16)"},
        {"one url twenty times",
         [](ParsedMail& m, std::string&, std::size_t&) {
             m.text = "";
             // Twenty mentions are more than the sixteen that fire above, so this stays quiet only
             // if a repeated URL is not counted again.
             for (int i = 0; i < 20; ++i) m.text->append("see https://one.example.com/a, ");
         },
         ""},
        {"executable attachment",
         [](ParsedMail& m, std::string&, std::size_t&) {
             // This one ends in .exe too, but its type, flag and last field differ and it is not
             // reported. The next one is, which shows that the extension matches in any case and
             // the name is kept as written.
             m.attachments.push_back({0, "logo.exe", "image/png", 1, true, "c1"});
             m.attachments.push_back({1, "setup.EXE", "application/octet-stream", 1, false, std::nullopt});
         },
         "EXECUTABLE_ATTACHMENT(setup.EXE)"},
        {"executable type",
         [](ParsedMail& m, std::string&, std::size_t&) {
             // The name has no extension, so the content type alone must fire the rule.
             m.attachments.push_back({0, "setup", "application/x-msdownload", 1, false, std::nullopt});
         },
         "EXECUTABLE_ATTACHMENT(setup)"},
        {"shouting body",
         [](ParsedMail& m, std::string&, std::size_t&) { m.text = "THIS IS A VERY LOUD BODY TEXT INDEED, really!!!!!"; },
         "BODY_SHOUTING,BODY_EXCESSIVE_EXCLAMATION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedMail m = clean_mail();
        // Shares example.com with the baseline's From address at mail.example.com, so the envelope
        // rule is quiet unless a case changes one of them.
        std::string sender = "ann@example.com";
        std::size_t recipients = 1;
        c.change(m, sender, recipients);
        EXPECT_EQ(ids(score_spam(m, sender, recipients)), c.fired);
    }
}

TEST(SpamScore, PointsAndScoreAreRoundedAndPhrasesCapped) {
    ParsedMail m = clean_mail();
    m.headers.clear();  // 0.5
    m.date.reset();     // 0.4
    m.subject = "Re: hi";
    m.headers.push_back({"X-Priority", "1"});  // 0.8
    m.headers.push_back({"References", "<x@y>"});
    // EXPECT_EQ compares doubles exactly, and adding 0.5, 0.4 and 0.8 in binary can end just
    // beside 1.7, so the score must be rounded. The total also shows that an empty envelope sender
    // adds no mismatch and that References covers the "Re:".
    EXPECT_EQ(score_spam(m, "", 1).score, 1.7);

    ParsedMail loud = clean_mail();
    loud.text = "free money act now click here winner urgent casino viagra";
    auto s = score_spam(loud, "", 1);
    // However many phrases match, they make one hit, and its points stop at 2.5.
    ASSERT_EQ(s.hits.size(), 1u);
    EXPECT_EQ(s.hits[0].points, 2.5);
    EXPECT_EQ(s.score, 2.5);
}

TEST(SpamScore, HelpersAndStoredForm) {
    EXPECT_EQ(domain_of_address("Ann <Ann@Mail.Example.COM >"), "mail.example.com");
    EXPECT_EQ(domain_of_address("no-at-sign"), "");
    EXPECT_EQ(registrable_domain("a.b.example.co.uk"), "example.co.uk");
    EXPECT_EQ(registrable_domain("a.b.example.com"), "example.com");
    EXPECT_EQ(registrable_domain("localhost"), "localhost");
    // Quotes go, letters become lower case, and spaces around "=" and ":" vanish, so later checks
    // can search for one fixed spelling.
    EXPECT_EQ(normalize_img_attributes("STYLE = \"WIDTH : 1PX\"  src='A B'"), "style=width:1px src=a b");
    EXPECT_TRUE(img_attr_is_one("width=1 height=10", "width"));
    // The value must be exactly 1; a plain prefix search for "width=1" would also accept 10.
    EXPECT_FALSE(img_attr_is_one("width=10", "width"));
    std::string long_detail(130, 'x');
    // 130 characters are cut to 120, and the ellipsis comes on top of those.
    EXPECT_EQ(clip_detail(long_detail), std::string(120, 'x') + "\u2026");
    // A hit without a detail leaves the key out instead of writing null.
    EXPECT_EQ(spam_hits_json({{"MISSING_DATE", 0.4, std::nullopt}, {"MANY_LINKS", 0.8, "16"}}),
              R"([{"id":"MISSING_DATE","points":0.4},{"id":"MANY_LINKS","points":0.8,"detail":"16"}])");
}

}  // namespace
}  // namespace zolvet::mail_catcher
