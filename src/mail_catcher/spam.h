// Advisory spam verdicts of caught mail. The rules are not built yet: every
// message scores 0.0 with no hits, and the records keep the stored form the
// interface reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mail_catcher/parse.h"

namespace zolvet::mail_catcher {

inline constexpr double kSpamThreshold = 5.0;

struct SpamHit {
    std::string id;
    double points = 0.0;
    std::optional<std::string> detail;
};

struct SpamScore {
    double score = 0.0;
    std::vector<SpamHit> hits;
};

// FIXME: the rule table is missing, so every message reads as clean.
SpamScore score_spam(const ParsedMail& mail, std::string_view envelope_sender, std::size_t recipient_count);

// The compact JSON array stored in spam_reasons; "[]" when it cannot be written.
std::string spam_hits_json(const std::vector<SpamHit>& hits);

// The stored text read back; an empty list when it does not decode.
std::vector<SpamHit> spam_hits_from_json(std::string_view text);

// {"score", "threshold", "rules"} for the message view.
Json spam_verdict_json(double score, const std::vector<SpamHit>& hits);

}  // namespace zolvet::mail_catcher
