/*
 * Walks SQL text once and reduces each statement to a short token list, without parsing any
 * grammar. The scanner holds all the state: a word grows in word_, moves into current_ when
 * something ends it, and current_ goes out at a semicolon or at the end of the text. Statements
 * leave either in a collected vector, which splitting and counting use, or through a callback per
 * statement, which the guard uses. A scanner serves one run, since its position is not reset.
 */
#include "db/sqlite/statement_scan.h"

#include <unicode/uchar.h>

#include <functional>

#include "core/c_text.h"
#include "core/error.h"
#include "core/white_space.h"

namespace zolvet::db_sqlite {
namespace {

// Bounds the memory a statement takes, however long its value lists are. In "VACUUM main INTO 'f'"
// the INTO is the third token, well inside the bound.
constexpr std::size_t kMaxTokens = 8;

// Letters and numbers beyond ASCII belong to words too, so "éattach" stays one word and does not
// yield a separate "attach".
bool is_word_character(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
               cp == '$';
    }
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

class Scanner {
public:
    // Each finished statement goes to `each` (nothing is collected) when given.
    explicit Scanner(std::string_view sql, std::function<void(const ScannedStatement&)> each = nullptr)
        : sql_(sql), each_(std::move(each)) {}

    std::vector<ScannedStatement> run() {
        while (pos_ < sql_.size()) {
            char c = sql_[pos_];
            if (c == '\'' || c == '"' || c == '`' || c == '[') {
                // Ending the word first keeps it as a token of its own: into'f' gives the word
                // "into", then a quoted token. That token carries no text, so a quoted "attach"
                // never matches the keyword.
                end_word();
                skip_quoted(c == '[' ? ']' : c);
                add_token(SqlToken{true, {}});
            } else if (c == '-' && next_is('-')) {
                end_word();
                std::size_t nl = sql_.find('\n', pos_ + 2);
                pos_ = nl == std::string_view::npos ? sql_.size() : nl + 1;
            } else if (c == '/' && next_is('*')) {
                end_word();
                std::size_t close = sql_.find("*/", pos_ + 2);
                pos_ = close == std::string_view::npos ? sql_.size() : close + 2;
            } else if (c == ';') {
                end_word();
                // Runs even when no token was seen, so ";;" gives two empty statements and callers
                // must expect them.
                finish_statement();
                ++pos_;
            } else {
                char32_t cp = 0;
                std::size_t len = detail::decode_utf8_at(sql_, pos_, cp);
                if (len == 0) {
                    end_word();
                    // A byte that does not decode separates words, and stepping over it keeps the
                    // loop moving.
                    ++pos_;
                    continue;
                }
                if (is_word_character(cp)) {
                    if (cp >= 'A' && cp <= 'Z') word_.push_back(static_cast<char>(cp - 'A' + 'a'));
                    else word_.append(sql_.substr(pos_, len));
                } else {
                    end_word();
                }
                pos_ += len;
            }
        }
        end_word();
        if (!current_.empty()) finish_statement();
        return std::move(done_);
    }

private:
    // The callback sees current_ by reference just before it is cleared, so it must copy whatever
    // it wants to keep.
    void finish_statement() {
        if (each_) {
            each_(current_);
        } else {
            done_.push_back(std::move(current_));
        }
        current_.clear();
    }

    bool next_is(char c) const { return pos_ + 1 < sql_.size() && sql_[pos_ + 1] == c; }

    // From the opening character to its closing one; a doubled closing
    // character is an escaped one. An unclosed item runs to the end.
    void skip_quoted(char close) {
        ++pos_;
        while (pos_ < sql_.size()) {
            if (sql_[pos_] == close) {
                if (next_is(close)) {
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                return;
            }
            ++pos_;
        }
    }

    // Tokens past the limit are dropped, but the scan goes on: quotes and comments must still be
    // followed to find the semicolon that ends the statement.
    void add_token(SqlToken token) {
        if (current_.size() < kMaxTokens) current_.push_back(std::move(token));
    }

    void end_word() {
        if (!word_.empty()) add_token(SqlToken{false, std::move(word_)});
        word_.clear();
    }

    std::string_view sql_;
    std::size_t pos_ = 0;
    std::string word_;
    ScannedStatement current_;
    std::vector<ScannedStatement> done_;
    std::function<void(const ScannedStatement&)> each_;
};

bool is_word(const SqlToken& token, std::string_view word) { return !token.quoted && token.word == word; }

}  // namespace

std::vector<ScannedStatement> split_sql_statements(std::string_view sql) { return Scanner(sql).run(); }

bool has_multiple_statements(std::string_view sql) {
    int count = 0;
    for (const auto& statement : split_sql_statements(sql)) {
        // "select 1; -- done" counts as one: the comment after the semicolon adds no token.
        if (!statement.empty() && ++count >= 2) return true;
    }
    return false;
}

void sqlite_statement_guard(std::string_view sql) {
    // SQLite stops reading at a NUL: "DELETE ... WHERE i > 0\0 AND i = 3" would run its
    // prefix, and the check that nothing follows a single statement would see nothing.
    refuse_nul(sql, "SQL");
    // One pass that keeps nothing: a script may hold a great many statements.
    Scanner(sql, [](const ScannedStatement& statement) {
        // Needed before front(), which is undefined on an empty vector.
        if (statement.empty()) return;
        const SqlToken& first = statement.front();
        if (is_word(first, "attach") || is_word(first, "detach")) {
            throw Error("ATTACH/DETACH is not allowed on an extension's SQLite connection");
        }
        if (is_word(first, "vacuum")) {
            for (const auto& token : statement) {
                if (is_word(token, "into")) throw Error("VACUUM INTO is not allowed on an extension's SQLite connection");
            }
        }
    }).run();
}

}  // namespace zolvet::db_sqlite
