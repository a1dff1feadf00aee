/*
 * Checks the vault snapshot from its text form to the files on disk. The text tests compare the
 * serializer with the general JSON writer and hold the reader to the forms it accepts and the
 * errors it reports. The file tests rebuild the snapshot from database rows and follow the bytes
 * from the main file into its backup, so the order of refreshes and row changes decides what each
 * file holds. Failures are provoked by putting directories where files belong, and the folder is
 * then searched for leftover temporary files.
 */
#include "vault/items/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/atomic_file.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

namespace fs = std::filesystem;

// A deleted row has no nonce and no data, so both stay unset. The quote inside idx and the
// negative updated_at are there to put the serializer through escaping and signed numbers.
VaultItemRow tombstone(std::string id, std::string name) {
    VaultItemRow row;
    row.id = std::move(id);
    row.workspace_id = std::string(kScope);
    row.vault_id = std::string(kVaultId);
    row.item_type = "note";
    row.name = std::move(name);
    row.idx = R"({"folder":"a\"b"})";
    row.sync_mode = "inherit";
    row.created_at = "c";
    row.updated_at = -5;
    row.version = 2;
    row.deleted = true;
    return row;
}

TEST(VaultSnapshotText, CompactAndEscapingOnlyWhatJsonRequires) {
    VaultSnapshot snap{meta_row(std::nullopt), {tombstone("b", "tab\there\x01\x7f/\u00e9\"\\")}};
    std::string text = serialize_vault_snapshot(snap);
    Json expected = Json::object();
    expected["meta"] = to_json(snap.meta);
    expected["items"] = Json::array({to_json(snap.items[0])});
    EXPECT_EQ(text, to_compact(expected));
    EXPECT_NE(text.find(R"("name":"tab\there\u0001)" "\x7f" R"(/)" "\u00e9" R"(\"\\")"), std::string::npos) << text;
    // An absent key block is written as null, not left out.
    EXPECT_NE(text.find(R"("kdf":null)"), std::string::npos);

    VaultSnapshot back = parse_vault_snapshot(text);
    // Comparing the text of the re-read snapshot covers every serialized field without an equality
    // operator on the rows.
    EXPECT_EQ(serialize_vault_snapshot(back), text);
}

TEST(VaultSnapshotText, ReaderAcceptsItsFormsAndRefusesTheRest) {
    const std::string meta = to_compact(to_json(meta_row(std::string("{}"))));
    const std::string item = to_compact(to_json(tombstone("a", "n")));
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    std::string meta_without_optionals = meta;
    // Each key is cut out with one comma so that the rest stays valid JSON; server_seq ends the
    // object and therefore takes the comma before it. If a key were not found, erase would throw
    // out_of_range and stop the test.
    for (auto key : {R"("kdf":"{}",)", R"("bridge_token_hash":null,)", R"(,"server_seq":null)"}) {
        meta_without_optionals.erase(meta_without_optionals.find(key), std::string_view(key).size());
    }
    // The row as a bare array: fifteen values in field order, with null for the nonce, the data
    // and the server_seq.
    std::string item_as_array =
        R"(["a","vault:local","v","note","n","{}",false,"inherit","c",null,null,1,1,true,null])";
    // The accepted forms are an unknown extra key, swapped keys, arrays in place of objects, and
    // missing optional fields with a trailing space. The other entries name a fragment of the
    // expected message. The column in the trailing-character case counts through the whole meta
    // text, so it moves when meta_row gives longer or shorter text.
    const Case kCases[] = {
        {R"({"meta":)" + meta + R"(,"items":[],"extra":{"x":1}})", ""},
        {R"({"items":[)" + item + R"(],"meta":)" + meta + "}", ""},
        {"[" + meta + ",[" + item_as_array + "]]", ""},
        {R"({"meta":)" + meta_without_optionals + R"(,"items":[]} )", ""},
        {"", "end of input"},
        {R"({"meta":)" + meta + R"(,"items":[]}x)", "column 320"},
        {R"({"meta":)" + meta + R"(,"items":[],"items":[]})", "duplicate"},
        {R"({"meta":)" + meta + "}", "missing field `items`"},
        {"[" + meta + "]", "invalid length 1, expected struct VaultSnapshot with 2 elements"},
        {R"({"meta":)" + meta + R"(,"items":[["a"]]})", "invalid length 1"},
        {R"({"meta":)" + meta + R"(,"items":[{"id":"a"}]})", "missing field `workspace_id` in struct VaultItemRow"},
        {R"({"meta":)" + meta + R"(,"items":{}})", "expected a sequence"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string error = error_of([&] { parse_vault_snapshot(c.text); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "<no error>");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    VaultSnapshot read = parse_vault_snapshot(R"({"meta":)" + meta_without_optionals + R"(,"items":[]})");
    // A missing kdf key reads the same as an explicit null.
    EXPECT_EQ(read.meta.kdf, std::nullopt);
}

class SnapshotFiles : public VaultDbTest {
protected:
    fs::path snap() { return dir_.path() / "vault.snapshot.json"; }
    fs::path bak() { return dir_.path() / "vault.snapshot.json.bak"; }
    void refresh() {
        with_conn([](sync::Connection& c) { refresh_vault_snapshot_logged(c, kScope); });
    }
};

TEST_F(SnapshotFiles, FirstRebuildWritesNoBackupTheSecondKeepsThePreviousBytes) {
    refresh();  // no meta row: nothing written
    EXPECT_FALSE(fs::exists(snap()));
    with_conn([](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
    refresh();
    std::string first = read_file(snap());
    // There was no earlier snapshot file, so there is nothing to copy into a backup.
    EXPECT_FALSE(fs::exists(bak()));
    EXPECT_EQ(parse_vault_snapshot(first).items.size(), 0u);
    with_conn([](sync::Connection& c) { add_item(c, "i1", true, false); });
    refresh();
    // The second rebuild moves the previous content over byte for byte, here the snapshot with no
    // items.
    EXPECT_EQ(read_file(bak()), first);
    // The loader reads whatever path it is given, here the main file. It returns an empty optional
    // for a missing file, so the dereference relies on the refresh above having written one.
    VaultSnapshot now = *load_backup_snapshot(snap());
    ASSERT_EQ(now.items.size(), 1u);
    // Deleted rows belong in the snapshot too; a restore without them would lose the deletion.
    EXPECT_TRUE(now.items[0].deleted);
    // The mask leaves the permission bits: both files may be read and written by their owner and
    // by nobody else.
    for (const fs::path& p : {snap(), bak()}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST_F(SnapshotFiles, TheDoubleRefreshLeavesNoCopyOfTheRowsBeforeTheChange) {
    with_conn([](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
    refresh();
    with_conn([](sync::Connection& c) { add_item(c, "i1", false, true); });
    with_sync_db_vault_snapshot(db_);
    // A single rebuild would leave the backup with 0 items and the main file with 1. The second
    // one copies the 1-item file into the backup, so both end up with the same bytes.
    EXPECT_EQ(read_file(bak()), read_file(snap()));
    EXPECT_EQ(parse_vault_snapshot(read_file(bak())).items.size(), 1u);
}

// The names in the test's folder that are no snapshot, backup or kept copy.
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
}

TEST_F(SnapshotFiles, AFailedSwapLeavesNoTemporaryFile) {
    // A file cannot be renamed over a directory, so the write gets as far as the swap and fails
    // there. The inner folder keeps the directory from being empty.
    fs::create_directories(snap() / "occupied");  // a directory where the file belongs
    std::string error = error_of([&] { write_snapshot_atomic(snap(), "new"); });
    EXPECT_EQ(error.rfind("snapshot swap failed: ", 0), 0u) << error;
    EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>{});
    // With the obstacle gone the same path can be written, so the failed attempt has left nothing
    // that blocks the next one.
    fs::remove_all(snap());
    write_snapshot_atomic(snap(), "newer");
    EXPECT_EQ(read_file(snap()), "newer");
    EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>{});
    // A bare file name has an empty parent path and is refused with a message of its own.
    EXPECT_EQ(error_of([] { write_snapshot_atomic("vault.snapshot.json", "x"); }), "snapshot path has no parent dir");
}

TEST_F(SnapshotFiles, KeptCopiesAndBackupsGoThroughTheSameWriter) {
    VaultSnapshot rows{meta_row(std::nullopt), {}};
    write_kept_snapshot_copy(snap(), rows);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    // The rest of the kept copy's name is not known to the test, so the file is looked up by its
    // prefix.
    auto kept = std::find_if(names.begin(), names.end(), [](const std::string& n) {
        return n.rfind("vault.snapshot.json.broken-", 0) == 0;
    });
    ASSERT_NE(kept, names.end());
    EXPECT_EQ(read_file(dir_.path() / *kept), serialize_vault_snapshot(rows));

    // The same obstacle at the backup path: this write has to clean up its temporary file as well.
    fs::create_directories(bak() / "occupied");
    EXPECT_NE(error_of([&] { write_snapshot_atomic(bak(), "b"); }), "<no error>");
    EXPECT_EQ(temporaries_in(dir_.path()), std::vector<std::string>{});
}

TEST_F(SnapshotFiles, LoadingMissingEmptyAndUnreadableFiles) {
    // A missing file is a normal state and gives an empty result. An existing file with no content
    // is an error, so the two cannot be confused.
    EXPECT_EQ(load_backup_snapshot(snap()), std::nullopt);
    write_snapshot_atomic(snap(), "");
    EXPECT_EQ(error_of([&] { load_backup_snapshot(snap()); }).rfind("vault snapshot corrupt: ", 0), 0u);
    fs::remove(snap());
    fs::create_directory(snap());
    // The snapshot is read only as a regular file of ours.
    EXPECT_EQ(error_of([&] { load_backup_snapshot(snap()); }), "vault snapshot unreadable: not a regular file");
}

// An in-memory database has no folder to put the snapshot in, so asking for the path throws.
TEST(SnapshotPath, NeedsAnOnDiskDatabase) {
    sync::Connection memory = sync::Connection::open_memory();
    EXPECT_EQ(error_of([&] { vault_snapshot_path(memory); }), "no on-disk database path for snapshot");
    refresh_vault_snapshot_logged(memory, kScope);  // logged, never thrown
}

}  // namespace
}  // namespace zolvet::vault::test
