// A nestable transaction on the account-database connection: a SAVEPOINT,
// released by commit(), rolled back to and released by the destructor
// otherwise. Outside a transaction it starts one (deferred); inside the
// caller's it is a part that commits or rolls back with it. The vault's
// writes use it so that a write can run alone or inside a larger one.
#pragma once

#include "sync/db/sqlite.h"

namespace zolvet::vault {

class Savepoint {
public:
    explicit Savepoint(sync::Connection& conn) : conn_(conn) { conn_.execute_batch("SAVEPOINT vault_write"); }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint() {
        if (!open_) return;
        try {
            conn_.execute_batch("ROLLBACK TO vault_write; RELEASE vault_write");
        } catch (const sync::SqliteError&) {
            // Nothing to do from a destructor: a failed rollback leaves the
            // outer transaction (or the connection's own) to roll back.
        }
    }

    // RELEASE; the outermost release commits. On failure the savepoint stays
    // open for the destructor to roll back.
    void commit() {
        conn_.execute_batch("RELEASE vault_write");
        open_ = false;
    }

private:
    sync::Connection& conn_;
    bool open_ = true;
};

}  // namespace zolvet::vault
