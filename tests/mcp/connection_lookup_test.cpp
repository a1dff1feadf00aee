/*
 * Checks how an item id is turned into the host, user and port of an SFTP connection, or into a
 * status saying why there is none. The fixture registers a database and a vault state with the
 * application; tests unlock the vault, store items and then call lookup_connection. Some edit the
 * database file with the sqlite3 command line tool, which therefore has to be installed. The
 * answers depend on shared state: the key in the vault state, the vault's meta row and the open
 * connection.
 */
#include "mcp/connection_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "mcp_fixture.h"
#include "vault/items/item_delete.h"
#include "vault/items/item_write.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::mcp {
namespace {

namespace vt = vault::test;

// A real account database with a vault meta row, registered with the
// application like at start-up; the vault starts locked.
class McpConnectionLookup : public ::testing::Test {
protected:
    // Registration passes the same shared pointers the tests keep, so locking, poisoning or
    // closing through state_ and db_ is seen by lookups in the application.
    McpConnectionLookup() {
        db_path_ = f_.dir.path() / "zolvet.db";
        db_ = std::make_shared<sync::SyncDb>(sync::SyncDbState{db_path_, std::nullopt, sync::open_sync_connection(db_path_)});
        f_.app.states().manage(db_);
        f_.app.states().manage(state_);
        std::string kdf = to_compact(vault_core::serialize_vault_kdf(vt::cheap_block(key_.view(), "p", vt::kWords)));
        sync::with_sync_conn(*db_, [&](sync::Connection& c) { vault::insert_vault_meta(c, vt::meta_row(kdf)); });
    }

    // Installs a clone, so key_ stays usable and a test can unlock again after lock().
    void unlock() {
        vault::with_vault_state(*state_, [&](vault::VaultSession& s) { vault::install_data_key(s, key_.clone()); });
    }
    void lock() {
        vault::with_vault_state(*state_, [&](vault::VaultSession& s) { vault::forget_vault_key(s); });
    }
    // The title is "Box " plus the type, which is why the expected targets are named "Box sftp".
    // Returns the id of the new item.
    std::string put(const std::string& type, Json data) {
        vault::PutItem item{std::nullopt, type, "Box " + type, std::nullopt, std::nullopt, std::move(data)};
        vault::check_put_item(item);
        return vault::put_item_blocking(*state_, *db_, std::move(item))["id"];
    }
    // Changes the file behind the application's back, as another program would.
    void sqlite3(const std::string& sql) {
        // The shell reads the SQL inside double quotes, so a caller must put a backslash before
        // each double quote in it. A failing ASSERT_EQ leaves only this helper; the calling test
        // goes on.
        std::string command = "sqlite3 '" + db_path_.string() + "' \"" + sql + "\"";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Declared first so that it is built before the other members and destroyed after them:
    // db_path_ points into its directory.
    test::McpApp f_;
    std::filesystem::path db_path_;
    std::shared_ptr<sync::SyncDb> db_;
    std::shared_ptr<vault::VaultState> state_ = std::make_shared<vault::VaultState>();
    SecretBytes key_ = vt::test_key();
};

ConnectionLookup target(std::string name, std::string host, std::string user, std::uint16_t port) {
    return ConnectionTarget{std::move(name), std::move(host), std::move(user), port};
}

TEST_F(McpConnectionLookup, ReadsTheIndexOfLiveSftpItems) {
    unlock();
    std::string full = put("sftp", Json::parse(R"({"host": " srv.example ", "port": 2222, "username": "ops"})"));
    std::string bare = put("sftp", Json::parse(R"({"host": "h"})"));
    std::string ftp = put("sftp", Json::parse(R"({"host": "h", "protocol": "ftp"})"));
    std::string ftps = put("sftp", Json::parse(R"({"host": "h", "protocol": "ftps"})"));
    std::string no_host = put("sftp", Json::parse(R"({"username": "u"})"));
    std::string login = put("password", Json::parse(R"({"username": "u", "password": "p"})"));
    std::string gone = put("sftp", Json::parse(R"({"host": "h"})"));
    vault::vault_delete_item_body(*state_, *db_, gone);

    struct Case {
        std::string id;
        ConnectionLookup expected;
    };
    // The spaces around the first host are trimmed. A missing port becomes 22 and a missing
    // username an empty string, but a missing host gives no target. With "team:" in front, even
    // the id of a good item is unavailable.
    const Case cases[] = {
        {full, target("Box sftp", "srv.example", "ops", 2222)},
        {bare, target("Box sftp", "h", "", 22)},
        {ftp, ConnectionStatus::Unavailable},
        {ftps, ConnectionStatus::Unavailable},
        {no_host, ConnectionStatus::Unavailable},
        {login, ConnectionStatus::Unavailable},
        {gone, ConnectionStatus::Unavailable},
        {"no-such-item", ConnectionStatus::Unavailable},
        {"team:" + full, ConnectionStatus::Unavailable},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup_connection(f_.app, c.id), c.expected) << c.id;
}

TEST_F(McpConnectionLookup, IndexesWrittenByOtherProgramsAreCheckedToo) {
    unlock();
    std::string id = put("sftp", Json::parse(R"({"host": "h", "port": 22})"));
    struct Case {
        const char* idx;
        ConnectionLookup expected;
    };
    // A port, protocol or username of the wrong type falls back to its default, as does a negative
    // port, so -1 and "2222" both give 22. A port that is too large rejects the item instead:
    // 70000 cut to 16 bits would have passed as 4464.
    const Case cases[] = {
        {R"({"host":"h","port":70000})", ConnectionStatus::Unavailable},  // not its low 16 bits
        {R"({"host":"h","port":65535})", target("Box sftp", "h", "", 65535)},
        {R"({"host":"h","port":-1})", target("Box sftp", "h", "", 22)},
        {R"({"host":"h","port":"2222"})", target("Box sftp", "h", "", 22)},
        {R"({"host":"h","protocol":5,"username":7})", target("Box sftp", "h", "", 22)},
        {R"({"host":""})", ConnectionStatus::Unavailable},
        {R"(not json)", ConnectionStatus::Unavailable},
        {R"(["h"])", ConnectionStatus::Unavailable},
    };
    for (const auto& c : cases) {
        std::string escaped;
        // Puts a backslash before each double quote, because sqlite3() wraps the SQL in double
        // quotes; the shell takes the backslashes off again.
        for (char ch : std::string(c.idx)) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        sqlite3("UPDATE vault_items SET idx = '" + escaped + "' WHERE id = '" + id + "'");
        EXPECT_EQ(lookup_connection(f_.app, id), c.expected) << c.idx;
    }
}

TEST_F(McpConnectionLookup, LockedVaultSaysWhy) {
    unlock();
    std::string id = put("sftp", Json::parse(R"({"host": "h"})"));
    lock();
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::VaultLocked));  // v 1
    // A team id stays unavailable while the vault is locked, so its status does not depend on the
    // lock.
    EXPECT_EQ(lookup_connection(f_.app, "team:x"), ConnectionLookup(ConnectionStatus::Unavailable));

    // The shell removes the backslashes, leaving {"v":3,"wraps":{}}. The number 3 asks for an
    // update, while 2, the string "3" and a missing row below read as plainly locked.
    sqlite3("UPDATE vault_meta SET kdf = '{\\\"v\\\":3,\\\"wraps\\\":{}}'");
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::VaultUpdateRequired));
    EXPECT_EQ(lookup_connection(f_.app, "team:x"), ConnectionLookup(ConnectionStatus::Unavailable));
    sqlite3("UPDATE vault_meta SET kdf = '{\\\"v\\\":2}'");
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::VaultLocked));
    sqlite3("UPDATE vault_meta SET kdf = '{\\\"v\\\":\\\"3\\\"}'");
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::VaultLocked));
    sqlite3("DELETE FROM vault_meta");
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::VaultLocked));

    // The database gone away: still only "locked", and its lock stays usable.
    sync::with_sync_slot(*db_, [](std::optional<sync::SyncDbState>& slot) { slot->conn.close(); });
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::VaultLocked));
    // With a key installed the closed database is what stops the lookup, and the answer changes
    // from locked to unavailable.
    unlock();
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::Unavailable));
    EXPECT_FALSE(db_->slot().is_poisoned());
}

TEST_F(McpConnectionLookup, UnreadableVaultStateCountsAsLocked) {
    unlock();
    std::string id = put("sftp", Json::parse(R"({"host": "h"})"));
    state_->poison_for_test();
    EXPECT_EQ(lookup_connection(f_.app, id), ConnectionLookup(ConnectionStatus::VaultLocked));

    test::McpApp bare;  // neither the vault state nor the database registered
    EXPECT_EQ(lookup_connection(bare.app, id), ConnectionLookup(ConnectionStatus::VaultLocked));
    EXPECT_EQ(TerminalConnectionsHook(bare.app).lookup("team:a"), ConnectionLookup(ConnectionStatus::Unavailable));
    // With nothing registered the hook still answers: no connection is allowed, but the tab counts
    // as visible.
    EXPECT_TRUE(TerminalConnectionsHook(bare.app).allowed_connections().empty());
    EXPECT_TRUE(TerminalConnectionsHook(bare.app).terminal_visible_tab());
}

}  // namespace
}  // namespace zolvet::mcp
