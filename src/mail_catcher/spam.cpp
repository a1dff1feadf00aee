#include "mail_catcher/spam.h"

namespace zolvet::mail_catcher {
namespace {

Json hit_json(const SpamHit& hit) {
    Json out = Json::object();
    out["id"] = hit.id;
    out["points"] = hit.points;
    if (hit.detail) out["detail"] = *hit.detail;
    return out;
}

}  // namespace

SpamScore score_spam(const ParsedMail&, std::string_view, std::size_t) { return {}; }

std::string spam_hits_json(const std::vector<SpamHit>& hits) {
    try {
        Json array = Json::array();
        for (const auto& hit : hits) array.push_back(hit_json(hit));
        return array.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        // A detail that is not UTF-8 cannot be written; the column then says "none".
        return "[]";
    }
}

std::vector<SpamHit> spam_hits_from_json(std::string_view text) {
    auto parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<SpamHit> hits;
    for (const auto& item : *parsed) {
        if (!item.is_object()) return {};
        auto id = item.find("id");
        auto points = item.find("points");
        if (id == item.end() || !id->is_string() || points == item.end() || !points->is_number()) return {};
        SpamHit hit{id->get<std::string>(), points->get<double>(), std::nullopt};
        if (auto detail = item.find("detail"); detail != item.end()) {
            if (detail->is_string()) {
                hit.detail = detail->get<std::string>();
            } else if (!detail->is_null()) {
                return {};
            }
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

Json spam_verdict_json(double score, const std::vector<SpamHit>& hits) {
    Json out = Json::object();
    out["score"] = score;
    out["threshold"] = kSpamThreshold;
    Json rules = Json::array();
    for (const auto& hit : hits) rules.push_back(hit_json(hit));
    out["rules"] = std::move(rules);
    return out;
}

}  // namespace zolvet::mail_catcher
