// The message store: every caught message is one row of mail_messages in
// the account database that is open at the moment of the call, so an
// account switch shows the other account's mail at once. No cache, no file
// of its own.
//
// Every operation blocks (SQLite) and runs on the runtime's blocking pool;
// each holds the account-database lock across all of its statements (an
// insert shares its transaction with the inserts arriving meanwhile).
// Failures throw zolvet::Error with the accessor's or SQLite's text.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class App;
}
namespace zolvet::sync {
class Connection;
}

namespace zolvet::mail_catcher {

inline constexpr std::uint32_t kDefaultKeep = 500;
inline constexpr std::uint32_t kListLimitMax = 5000;

// Shared by every store operation of a run; made once, never replaced.
struct MailStoreContext {
    explicit MailStoreContext(lib::App& app) : app(app) {}
    lib::App& app;
    // How many of the newest messages an insert keeps.
    std::atomic<std::uint32_t> keep{kDefaultKeep};
};

struct MailMessageSummary {
    std::int64_t id = 0;
    std::int64_t received_at = 0;  // ms since the Unix epoch
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string snippet;
    std::uint64_t size = 0;
    std::uint32_t attachment_count = 0;
    bool read = false;
    double spam_score = 0.0;
};

struct MailMessagePage {
    std::vector<MailMessageSummary> items;
    std::uint64_t total = 0;
    std::uint64_t unread = 0;
};

struct MailCounts {
    std::int64_t total = 0;
    std::int64_t unread = 0;
};

struct StoredMail {
    MailMessageSummary summary;  // read flag as it was before the load marked it
    std::string raw;
    std::string spam_reasons;
};

// Lower-cased by the full Unicode mapping (root locale), then without any
// U+0307, so "İstanbul", "ISTANBUL" and "istanbul" fold alike.
std::string search_fold(std::string_view text);

// A caught message parsed and scored, ready for its row: made outside the
// database, so the write itself holds the database only for its statements.
struct PreparedMail {
    std::string envelope_sender;
    std::string envelope_to;  // JSON array text
    std::string from;
    std::vector<std::string> to;
    std::string to_text;  // JSON array text
    std::string subject;
    std::string snippet;
    std::string search_text;
    std::string spam_reasons;
    double spam_score = 0.0;
    std::uint32_t attachment_count = 0;
    std::uint32_t keep = kDefaultKeep;
    std::int64_t received_at = 0;
};

PreparedMail prepare_mail_message(MailStoreContext& ctx, const std::string& envelope_sender,
                                  const std::vector<std::string>& envelope_recipients, const std::string& raw);
// Inserts the row and trims to `keep`, in the caller's transaction (a
// shared write); answers the new id. `raw` is not copied: it must outlive
// the call.
std::int64_t write_prepared_mail(sync::Connection& conn, const PreparedMail& mail, const std::string& raw);
MailMessageSummary prepared_mail_summary(PreparedMail&& mail, std::int64_t id, std::uint64_t size);

// Parses and scores outside the lock, then inserts and trims to `keep`
// together, in a commit shared with concurrent deliveries: on failure
// nothing of this message is stored; on return it is committed.
MailMessageSummary insert_mail_message(MailStoreContext& ctx, const std::string& envelope_sender,
                                       const std::vector<std::string>& envelope_recipients, const std::string& raw);

MailMessagePage list_mail_messages(MailStoreContext& ctx, const std::optional<std::string>& query,
                                   std::uint32_t limit, std::uint32_t offset);
MailCounts count_mail_messages(MailStoreContext& ctx);
std::optional<StoredMail> load_mail_and_mark_read(MailStoreContext& ctx, std::int64_t id);
std::optional<std::string> load_mail_raw(MailStoreContext& ctx, std::int64_t id);
std::uint64_t delete_mail_messages(MailStoreContext& ctx, const std::vector<std::int64_t>& ids);
std::uint64_t clear_mail_messages(MailStoreContext& ctx);

Json summary_json(const MailMessageSummary& summary);
Json page_json(const MailMessagePage& page);

}  // namespace zolvet::mail_catcher
