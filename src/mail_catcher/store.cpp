/*
 * Turns caught mail into rows of one SQLite table and reads them back as pages, single messages,
 * counts and JSON. An insert runs in three steps: the message is parsed, folded and scored without
 * the database, written and trimmed under the shared write, and then its summary is built from the
 * values already in memory. Reads go the other way, from row to summary to JSON, and depend on one
 * fixed column order. Searching works because the stored text and the query pass through the same
 * fold. The row limit is copied from the context when a message is prepared, so a later change
 * affects only messages prepared after it.
 */
#include "mail_catcher/store.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <chrono>
#include <span>

#include <fmt/format.h>

#include "core/white_space.h"
#include "mail_catcher/parse.h"
#include "mail_catcher/spam.h"
#include "sync/db/sync_db.h"

namespace zolvet::mail_catcher {
namespace {

// The order is a contract: summary_from_row reads these by position, 0 to 9, and
// load_mail_and_mark_read appends raw and spam_reasons as 10 and 11. Adding or moving a column
// here means renumbering both.
constexpr std::string_view kSummaryColumns =
    "id, received_at, from_addr, to_addrs, subject, snippet, size, attachment_count, read, spam_score";

std::int64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 rather than a negative time.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// All or nothing: text that does not parse, is not an array or holds one non-string element gives
// an empty list, so ["a", 1] yields nothing rather than just "a". A damaged recipient list
// therefore doesn't stop its row from being listed.
std::vector<std::string> string_array_or_empty(std::string_view text) {
    auto parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Integer columns must hold integers: SQLite would otherwise convert a text
// silently and the summary would lie.
std::int64_t integer_column(const sync::Statement& st, int index) {
    if (st.column_type(index) != sync::ColumnType::Integer) {
        throw Error(fmt::format("Invalid column type at index: {}, name: {}", index, st.column_name(index)));
    }
    return st.column_int64(index);
}

// Integers pass as well as floats, since a whole score such as 5 widens to 5.0 without loss. Text,
// blob and NULL throw instead of being converted silently.
double real_column(const sync::Statement& st, int index) {
    auto type = st.column_type(index);
    if (type != sync::ColumnType::Float && type != sync::ColumnType::Integer) {
        throw Error(fmt::format("Invalid column type at index: {}, name: {}", index, st.column_name(index)));
    }
    return st.column_double(index);
}

MailMessageSummary summary_from_row(const sync::Statement& st) {
    MailMessageSummary s;
    s.id = integer_column(st, 0);
    s.received_at = integer_column(st, 1);
    s.from = st.column_text(2);
    s.to = string_array_or_empty(st.column_text(3));
    s.subject = st.column_text(4);
    s.snippet = st.column_text(5);
    s.size = static_cast<std::uint64_t>(integer_column(st, 6));
    s.attachment_count = static_cast<std::uint32_t>(integer_column(st, 7));
    s.read = integer_column(st, 8) != 0;
    s.spam_score = real_column(st, 9);
    return s;
}

// Copies by length, so zero bytes inside the message survive. The copy also has to be made before
// the statement is stepped or reset, because SQLite's column memory is valid only until then.
std::string blob_text(const sync::Statement& st, int index) {
    auto bytes = st.column_blob(index);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

MailCounts count_on(sync::Connection& conn) {
    // `read = 0` evaluates to 1 or 0, so the sum counts unread rows: read flags 0, 1, 0 give a
    // total of 3 and 2 unread. SUM over an empty table is NULL, which COALESCE turns into 0. An
    // aggregate without GROUP BY yields one row even then, so the columns can be read after a
    // single step.
    auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(read = 0), 0) FROM mail_messages");
    st.step();
    return {st.column_int64(0), st.column_int64(1)};
}

// Builds a "contains" pattern from the folded query, escaping LIKE's wildcards and the escape
// character itself so that they match literally: 50%_Off becomes %50\%\_off%. The statements using
// it must declare the backslash with ESCAPE, or the added backslashes would be matched as text.
std::string like_pattern(std::string_view query) {
    std::string folded = search_fold(query);
    std::string out = "%";
    for (char c : folded) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

}  // namespace

// Goes from UTF-8 to UTF-16, lower-cases, drops U+0307 and goes back, with ICU called twice per
// step: once for the length, once to fill the buffer. If a filling call fails, the text is
// returned unfolded. Rows keep the fold they were written with, so changing this function makes
// new queries disagree with old search_text values.
std::string search_fold(std::string_view text) {
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16_len = 0;
    // Malformed UTF-8 is replaced by U+FFFD instead of failing, so mail with broken bytes still
    // gets folded.
    u_strFromUTF8WithSub(nullptr, 0, &utf16_len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    // Measuring with a zero-sized buffer leaves a buffer overflow error in status, and ICU calls
    // do nothing when entered with a failure. Without this reset, and its counterparts below, the
    // filling call would be skipped.
    status = U_ZERO_ERROR;
    std::u16string utf16(static_cast<std::size_t>(utf16_len), u'\0');
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), utf16_len, nullptr, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // A buffer of exactly the needed length leaves no room for a terminator; ICU reports that as a
    // warning, which U_FAILURE does not count.
    if (U_FAILURE(status)) return std::string(text);

    status = U_ZERO_ERROR;
    // The length is measured again because lower-casing can change it: "İ" is one UTF-16 unit but
    // becomes "i" plus U+0307, two units.
    int32_t lower_len = u_strToLower(nullptr, 0, reinterpret_cast<const UChar*>(utf16.data()), utf16_len, "", &status);
    status = U_ZERO_ERROR;
    std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
    u_strToLower(reinterpret_cast<UChar*>(lower.data()), lower_len, reinterpret_cast<const UChar*>(utf16.data()),
                 utf16_len, "", &status);
    if (U_FAILURE(status)) return std::string(text);
    // Removes the mark wherever it stands, not only after "i". Precomposed letters such as "ż"
    // keep their dot, as nothing here decomposes them.
    std::erase(lower, u'\u0307');

    status = U_ZERO_ERROR;
    int32_t out_len = 0;
    u_strToUTF8(nullptr, 0, &out_len, reinterpret_cast<const UChar*>(lower.data()),
                static_cast<int32_t>(lower.size()), &status);
    status = U_ZERO_ERROR;
    std::string out(static_cast<std::size_t>(out_len), '\0');
    u_strToUTF8(out.data(), out_len, nullptr, reinterpret_cast<const UChar*>(lower.data()),
                static_cast<int32_t>(lower.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

PreparedMail prepare_mail_message(MailStoreContext& ctx, const std::string& envelope_sender,
                                  const std::vector<std::string>& envelope_recipients, const std::string& raw) {
    ParsedMail parsed = parse_mail(raw);
    PreparedMail mail;
    mail.envelope_sender = envelope_sender;
    // The message's own headers win; the envelope fills in only where parsing found no sender or
    // no recipients.
    mail.from = parsed.from.empty() ? envelope_sender : parsed.from;
    mail.to = parsed.to.empty() ? envelope_recipients : parsed.to;
    // Inline parts, such as images shown in the body, are left out of the count.
    for (const auto& a : parsed.attachments) mail.attachment_count += a.inline_part ? 0 : 1;
    mail.received_at = now_unix_ms();
    mail.keep = ctx.keep.load();
    mail.to_text = json_array_or_empty(mail.to);
    // The newlines keep a one-line query from matching across the end of one field and the start
    // of the next. Recipients are searched in their JSON form.
    mail.search_text = search_fold(parsed.subject + "\n" + mail.from + "\n" + mail.to_text + "\n" + parsed.snippet);
    // Scoring gets the envelope's sender and recipient count, not the header values chosen above
    // with their fallback.
    SpamScore spam = score_spam(parsed, envelope_sender, envelope_recipients.size());
    mail.spam_score = spam.score;
    mail.spam_reasons = spam_hits_json(spam.hits);
    mail.envelope_to = json_array_or_empty(envelope_recipients);
    // Moved out last, because the search text and the scoring above still read the parsed message.
    mail.subject = std::move(parsed.subject);
    mail.snippet = std::move(parsed.snippet);
    return mail;
}

std::int64_t write_prepared_mail(sync::Connection& conn, const PreparedMail& mail, const std::string& raw) {
    // `read` is the literal 0 and takes no parameter, so from raw on the parameter number is one
    // less than the column's position: raw is the eleventh column but ?10.
    auto insert = conn.prepare(
        "INSERT INTO mail_messages (received_at, envelope_from, envelope_to, from_addr, to_addrs, subject, "
        "snippet, size, attachment_count, read, raw, search_text, spam_score, spam_reasons) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11, ?12, ?13)");
    insert.bind(1, mail.received_at)
        .bind(2, mail.envelope_sender)
        .bind(3, mail.envelope_to)
        .bind(4, mail.from)
        .bind(5, mail.to_text)
        .bind(6, mail.subject)
        .bind(7, mail.snippet)
        .bind(8, static_cast<std::int64_t>(raw.size()))
        .bind(9, static_cast<std::int64_t>(mail.attachment_count))
        // Not copied: `raw` outlives the statement's use of it.
        .bind_static(10, std::as_bytes(std::span<const char>(raw.data(), raw.size())))
        .bind(11, mail.search_text)
        .bind(12, mail.spam_score)
        .bind(13, mail.spam_reasons);
    insert.run();
    // Taken right after the insert, since any further insert on this connection would replace it.
    std::int64_t new_id = conn.last_insert_rowid();
    // Every row but the keep-count highest ids goes. While the ids from the
    // oldest to this one are no more than `keep`, neither are the rows: the
    // oldest id is one step down the primary key, where a count visits every
    // page. Counting reads page headers only and the delete walks the
    // primary key from the oldest end.
    auto oldest = conn.query_one<std::int64_t>("SELECT MIN(id) FROM mail_messages");
    // With keep at 500, ids 101 to 600 span exactly 500 and the function ends here. Gaps left by
    // deletions can make the span larger than the number of rows, so a wide span only leads to the
    // real count below.
    if (new_id - oldest + 1 <= static_cast<std::int64_t>(mail.keep)) return new_id;
    auto rows = conn.query_one<std::int64_t>("SELECT COUNT(*) FROM mail_messages");
    if (rows > static_cast<std::int64_t>(mail.keep)) {
        // Removes just the surplus, lowest ids first: 503 rows with keep at 500 lose three. After
        // keep has been lowered, a single insert may remove many rows.
        conn.execute("DELETE FROM mail_messages WHERE id IN (SELECT id FROM mail_messages ORDER BY id ASC LIMIT ?1)",
                     rows - static_cast<std::int64_t>(mail.keep));
    }
    return new_id;
}

// Gives the summary a read of the new row would give, without querying again. It empties the
// strings of `mail`, so it must come after the write that binds them.
MailMessageSummary prepared_mail_summary(PreparedMail&& mail, std::int64_t id, std::uint64_t size) {
    MailMessageSummary summary;
    summary.id = id;
    summary.received_at = mail.received_at;
    summary.from = std::move(mail.from);
    summary.to = std::move(mail.to);
    summary.subject = std::move(mail.subject);
    summary.snippet = std::move(mail.snippet);
    summary.size = size;
    summary.attachment_count = mail.attachment_count;
    summary.read = false;
    summary.spam_score = mail.spam_score;
    return summary;
}

MailMessageSummary insert_mail_message(MailStoreContext& ctx, const std::string& envelope_sender,
                                       const std::vector<std::string>& envelope_recipients, const std::string& raw) {
    PreparedMail mail = prepare_mail_message(ctx, envelope_sender, envelope_recipients, raw);
    auto& db = sync::sync_db_of(ctx.app);
    // Concurrent deliveries share one commit; the caller (and so the 250)
    // is answered only after the commit that holds this message. Insert and
    // trim sit in one savepoint: a failed trim must not leave a stored row
    // behind a 4xx reply, or the client's retry stores it twice.
    std::int64_t id =
        sync::with_sync_write(db, [&](sync::Connection& conn) { return write_prepared_mail(conn, mail, raw); });
    return prepared_mail_summary(std::move(mail), id, raw.size());
}

MailMessagePage list_mail_messages(MailStoreContext& ctx, const std::optional<std::string>& query,
                                   std::uint32_t limit, std::uint32_t offset) {
    // The page size stays between 1 and kListLimitMax: a limit of 0 becomes 1, and 9000 becomes
    // 5000.
    std::int64_t page_size = limit == 0 ? 1 : std::min(limit, kListLimitMax);
    std::optional<std::string> pattern;
    if (query) {
        std::string_view trimmed = trim_white_space(*query);
        // A query of nothing but white space leaves the pattern unset and lists everything.
        if (!trimmed.empty()) pattern = like_pattern(trimmed);
    }
    auto& db = sync::sync_db_of(ctx.app);
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        MailMessagePage page;
        MailCounts counts = count_on(conn);
        // Unread covers the whole table even during a search, while total follows the filter.
        page.unread = static_cast<std::uint64_t>(counts.unread);
        std::string select = fmt::format("SELECT {} FROM mail_messages", kSummaryColumns);
        if (!pattern) {
            auto st = conn.prepare(select + " ORDER BY id DESC LIMIT ?1 OFFSET ?2");
            st.bind_all(page_size, static_cast<std::int64_t>(offset));
            while (st.step()) page.items.push_back(summary_from_row(st));
            page.total = static_cast<std::uint64_t>(counts.total);
        } else {
            // The leading wildcard rules out an ordinary index, so a search scans the rows.
            // Folding is needed because SQLite's built-in LIKE ignores case for ASCII letters
            // only.
            auto st = conn.prepare(select + " WHERE search_text LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT ?2 OFFSET ?3");
            st.bind_all(*pattern, page_size, static_cast<std::int64_t>(offset));
            while (st.step()) page.items.push_back(summary_from_row(st));
            // The page holds at most page_size items, so the number of matches needs its own
            // query, with the same condition as the one above.
            page.total = static_cast<std::uint64_t>(conn.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM mail_messages WHERE search_text LIKE ?1 ESCAPE '\\'", *pattern));
        }
        return page;
    });
}

MailCounts count_mail_messages(MailStoreContext& ctx) {
    auto& db = sync::sync_db_of(ctx.app);
    return sync::with_sync_conn(db, [](sync::Connection& conn) { return count_on(conn); });
}

std::optional<StoredMail> load_mail_and_mark_read(MailStoreContext& ctx, std::int64_t id) {
    auto& db = sync::sync_db_of(ctx.app);
    return sync::with_sync_conn(db, [&](sync::Connection& conn) -> std::optional<StoredMail> {
        auto st = conn.prepare(fmt::format("SELECT {}, raw, spam_reasons FROM mail_messages WHERE id = ?1",
                                           kSummaryColumns));
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        // Everything is copied out before the update below, which is why the summary still tells
        // whether the message was unread when opened.
        StoredMail mail{summary_from_row(st), blob_text(st, 10), st.column_text(11)};
        // Ends the read on this row before the same table is updated.
        st.reset();
        conn.execute("UPDATE mail_messages SET read = 1 WHERE id = ?1", id);
        return mail;
    });
}

// Leaves the read flag alone, unlike load_mail_and_mark_read.
std::optional<std::string> load_mail_raw(MailStoreContext& ctx, std::int64_t id) {
    auto& db = sync::sync_db_of(ctx.app);
    return sync::with_sync_conn(db, [&](sync::Connection& conn) -> std::optional<std::string> {
        auto st = conn.prepare("SELECT raw FROM mail_messages WHERE id = ?1");
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        return blob_text(st, 0);
    });
}

std::uint64_t delete_mail_messages(MailStoreContext& ctx, const std::vector<std::int64_t>& ids) {
    // An empty list returns before the database is touched.
    if (ids.empty()) return 0;
    auto& db = sync::sync_db_of(ctx.app);
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::uint64_t deleted = 0;
        auto st = conn.prepare("DELETE FROM mail_messages WHERE id = ?1");
        for (std::int64_t id : ids) {
            // One prepared statement serves all ids, and SQLite refuses new bindings on a
            // statement that has been stepped and not reset.
            st.reset();
            st.bind(1, id);
            // Adds the rows really removed, so unknown and repeated ids add nothing: {7, 7, 9}
            // with only 7 stored gives 1.
            deleted += static_cast<std::uint64_t>(st.run());
        }
        return deleted;
    });
}

std::uint64_t clear_mail_messages(MailStoreContext& ctx) {
    auto& db = sync::sync_db_of(ctx.app);
    return sync::with_sync_conn(
        db, [](sync::Connection& conn) { return static_cast<std::uint64_t>(conn.execute("DELETE FROM mail_messages")); });
}

Json summary_json(const MailMessageSummary& s) {
    Json out = Json::object();
    out["id"] = s.id;
    out["receivedAt"] = s.received_at;
    out["from"] = s.from;
    out["to"] = s.to;
    out["subject"] = s.subject;
    out["snippet"] = s.snippet;
    out["size"] = s.size;
    out["attachmentCount"] = s.attachment_count;
    out["read"] = s.read;
    out["spamScore"] = s.spam_score;
    return out;
}

Json page_json(const MailMessagePage& page) {
    // Created as an array up front so that a page without items is written as [] and not as null.
    Json items = Json::array();
    for (const auto& s : page.items) items.push_back(summary_json(s));
    Json out = Json::object();
    out["items"] = std::move(items);
    out["total"] = page.total;
    out["unread"] = page.unread;
    return out;
}

}  // namespace zolvet::mail_catcher
