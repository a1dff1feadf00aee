// Advisory spam verdicts of caught mail: a fixed table of rules that look
// only at the message and its envelope (no look-ups, no learning). Pure
// functions, any thread.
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

// The score (rounded to one decimal) and the fired rules in table order.
// Never fails: a fault inside a rule gives 0.0 with no hits.
SpamScore score_spam(const ParsedMail& mail, std::string_view envelope_sender, std::size_t recipient_count);

// Helpers of the rules, exposed for their tests.
std::string domain_of_address(std::string_view address);
std::string normalize_host(std::string_view host);
bool is_http_url(std::string_view text);
std::string registrable_domain(std::string_view host);
std::string clip_detail(std::string_view detail);
std::string normalize_img_attributes(std::string_view attributes);
bool img_attr_is_one(std::string_view normalized, std::string_view name);

// The compact JSON array stored in spam_reasons; "[]" when it cannot be written.
std::string spam_hits_json(const std::vector<SpamHit>& hits);

// The stored text read back; an empty list when it does not decode.
std::vector<SpamHit> spam_hits_from_json(std::string_view text);

// {"score", "threshold", "rules"} for the message view.
Json spam_verdict_json(double score, const std::vector<SpamHit>& hits);

}  // namespace zolvet::mail_catcher
