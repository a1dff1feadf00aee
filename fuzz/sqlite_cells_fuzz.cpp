// Cells of a SQLite database the user opens: any declared column type and
// any stored value (integers, doubles including NaN and infinities, text
// that is not UTF-8, blobs) give a valid JSON cell, and valid text comes back
// unchanged. Input: one byte choosing the storage class, the declared type
// up to the first NUL, then the value's bytes.
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/utf8_check.h"
#include "db/sqlite/executor.h"
#include "fuzz/fuzz.h"

namespace {

sqlite3* database() {
    static sqlite3* db = [] {
        sqlite3* opened = nullptr;
        if (sqlite3_open(":memory:", &opened) != SQLITE_OK) std::abort();
        return opened;
    }();
    return db;
}

struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

template <class T>
T load(std::string_view bytes) {
    T value{};
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = zolvet::fuzz::as_text(data, size);
    if (text.empty()) return 0;
    const int storage = static_cast<unsigned char>(text.front()) % 5;
    text.remove_prefix(1);
    const std::size_t nul = text.find('\0');
    const std::string declared(text.substr(0, nul));
    const std::string_view value = nul == std::string_view::npos ? std::string_view("") : text.substr(nul + 1);

    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database(), "SELECT ?1", -1, &raw, nullptr) != SQLITE_OK) std::abort();
    std::unique_ptr<sqlite3_stmt, Finalize> stmt(raw);
    switch (storage) {
        case 0: sqlite3_bind_null(raw, 1); break;
        case 1: sqlite3_bind_int64(raw, 1, load<sqlite3_int64>(value)); break;
        case 2: sqlite3_bind_double(raw, 1, load<double>(value)); break;
        case 3: sqlite3_bind_text(raw, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT); break;
        default: sqlite3_bind_blob(raw, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT); break;
    }
    FUZZ_CHECK(sqlite3_step(raw) == SQLITE_ROW);
    const int stored = sqlite3_column_type(raw, 0);
    // The declared type when the column has one, else the value's own class.
    for (const std::string& type : {zolvet::db_sqlite::sqlite_type_name(declared.c_str(), stored),
                                    zolvet::db_sqlite::sqlite_type_name(nullptr, stored)}) {
        FUZZ_CHECK(!type.empty());
        const zolvet::Json cell = zolvet::db_sqlite::sqlite_cell_to_json(raw, 0, type);
        if (stored == SQLITE_NULL) FUZZ_CHECK(cell.is_null());
        if (stored == SQLITE_TEXT && type == "TEXT" && zolvet::is_valid_utf8(value)) {
            FUZZ_CHECK(cell.is_string() && cell.get<std::string>() == value);
        }
    }
    return 0;
}
