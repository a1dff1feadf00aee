/*
 * Exercises the known-hosts file from raw bytes to saved entries. Parsing sorts the content into a
 * state, and that state decides what a save may do: add to the file, set it aside or refuse to
 * touch it. Loading and listing give an empty list for content they cannot use. The file tests
 * work in a temporary folder of their own, while the generation counters at the end live in the
 * process and involve no file.
 */
#include "ssh/known_hosts/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_file.h"
#include "support/test_support.h"

namespace zolvet::ssh {
namespace {

namespace fs = std::filesystem;

// Renders a state as short text, with the version or the host count in brackets. The names are
// picked by variant index, so their order must follow the alternatives of StoreState.
std::string kind_of(const StoreState& state) {
    constexpr const char* kNames[] = {"Missing", "Hosts", "Unreadable", "Newer", "Io"};
    std::string out = kNames[state.index()];
    if (const auto* n = std::get_if<StoreNewer>(&state)) out += "(" + std::to_string(n->version) + ")";
    if (const auto* h = std::get_if<StoreHosts>(&state)) out += "(" + std::to_string(h->hosts.size()) + ")";
    return out;
}

constexpr std::string_view kEntry = R"({"host":"h","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:x","addedAtMs":5})";

TEST(KnownHostsStore, ReaderStates) {
    std::string entry(kEntry);
    struct Case {
        std::string bytes;
        std::string state;
    };
    // Unknown extra fields and trailing whitespace are accepted, but a repeated key, trailing
    // text, a missing field or a number outside its range makes the whole file unreadable. Ports
    // must fit 16 bits, so 65536 and -1 fail. Only versions above 1 count as newer; 0 and -2 are
    // unreadable.
    const Case cases[] = {
        {R"({"v":1,"hosts":[]})", "Hosts(0)"},
        {R"({"v":1,"hosts":[)" + entry + "],\"extra\":true} \n", "Hosts(1)"},
        {R"({"v":0,"hosts":[]})", "Unreadable"},
        {R"({"v":3,"hosts":[]})", "Newer(3)"},
        // A newer format may change the entries: only its version is read.
        {R"({"v":2,"hosts":"changed"})", "Newer(2)"},
        {R"({"v":1,"hosts":"changed"})", "Unreadable"},
        {R"({"v":1,"v":1,"hosts":[]})", "Unreadable"},
        {R"({"v":1,"hosts":[]} x)", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"h","port":22,"keyType":"t","fingerprint":"f"}]})", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"h","port":65536,"keyType":"t","fingerprint":"f","addedAtMs":1}]})", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"h","port":-1,"keyType":"t","fingerprint":"f","addedAtMs":1}]})", "Unreadable"},
        {R"({"v":1,"hosts":[{"host":"h","port":22,"keyType":"t","fingerprint":"f","addedAtMs":1.5}]})", "Unreadable"},
        {R"({"v":-2,"hosts":[]})", "Unreadable"},
        {"", "Unreadable"},
        {"[1]", "Unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(kind_of(parse_store_bytes(c.bytes)), c.state);
    }
}

TEST(KnownHostsStore, NormalizedHostsAndKeys) {
    // The no-break space is trimmed like ordinary whitespace.
    EXPECT_EQ(normalize_host(" \u00a0Host-A\t"), "host-a");
    EXPECT_EQ(normalize_host("[[::1]]"), "::1");
    // Lowercasing touches ASCII letters only, so the capital Ü stays while the em spaces around it
    // go.
    EXPECT_EQ(normalize_host("\u2003Ünï\u2003"), "Ünï");
    EXPECT_EQ(host_port_key("[::1]", 22), "::1:22");
}

TEST(KnownHostsStore, SaveWritesPrivatePrettyFileAndDetectsConflicts) {
    test::TempDir dir;
    fs::path path = dir.path() / "acct" / "ssh" / "known_hosts.json";
    KnownHost a{"b-host", 22, "ssh-ed25519", "SHA256:aaa", 7};
    // Neither "acct" nor "ssh" exists yet, so the save has to create both.
    EXPECT_TRUE(std::holds_alternative<SaveSaved>(save_known_host(path, a)));
    EXPECT_EQ(read_file(path),
              "{\n  \"v\": 1,\n  \"hosts\": [\n    {\n      \"host\": \"b-host\",\n      \"port\": 22,\n"
              "      \"keyType\": \"ssh-ed25519\",\n      \"fingerprint\": \"SHA256:aaa\",\n      \"addedAtMs\": 7\n"
              "    }\n  ]\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The owner alone may read the file or enter its folder; the mask drops the file type bits
    // from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The same key with another time still counts as saved, because addedAtMs plays no part in the
    // conflict check.
    EXPECT_TRUE(std::holds_alternative<SaveSaved>(save_known_host(path, KnownHost{"b-host", 22, "ssh-ed25519", "SHA256:aaa", 99})));
    // A different key type alone is a conflict, even with an equal fingerprint. The result carries
    // the stored entry so the caller can show it.
    auto conflict = save_known_host(path, KnownHost{"b-host", 22, "ssh-rsa", "SHA256:aaa", 8});
    ASSERT_TRUE(std::holds_alternative<SaveConflict>(conflict));
    EXPECT_EQ(std::get<SaveConflict>(conflict).existing, a);
    // Saved in the reverse of the expected order, which shows that the list is sorted by host and
    // then by port as a number.
    save_known_host(path, KnownHost{"a-host", 2222, "ssh-ed25519", "SHA256:c", 9});
    save_known_host(path, KnownHost{"a-host", 22, "ssh-ed25519", "SHA256:d", 10});
    std::vector<std::string> listed;
    for (const auto& h : list_known_hosts(path)) listed.push_back(h.host + ":" + std::to_string(h.port));
    EXPECT_EQ(listed, (std::vector<std::string>{"a-host:22", "a-host:2222", "b-host:22"}));

    // Removal normalizes the host first, so blanks and capitals still find the entry. The second
    // call returns false because nothing is left to remove.
    EXPECT_TRUE(remove_known_host(path, " B-HOST ", 22));
    EXPECT_FALSE(remove_known_host(path, "b-host", 22));
    EXPECT_EQ(load_known_hosts(path).size(), 2u);
}

TEST(KnownHostsStore, UnreadableIsSetAsideNewerIsNeverTouched) {
    test::TempDir dir;
    fs::path path = dir.path() / "known_hosts.json";
    write_file_atomically(path, "not json");
    EXPECT_TRUE(load_known_hosts(path).empty());  // checks leave it in place
    EXPECT_EQ(read_file(path), "not json");
    // Unlike a load, a save has to replace the unreadable file, so the old bytes are first kept
    // under a ".broken-" name.
    EXPECT_TRUE(std::holds_alternative<SaveSaved>(save_known_host(path, KnownHost{"h", 22, "t", "f", 1})));
    int broken = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with("known_hosts.json.broken-")) {
            ++broken;
            EXPECT_EQ(read_file(e.path()), "not json");
        }
    }
    EXPECT_EQ(broken, 1);

    write_file_atomically(path, R"({"v":2,"hosts":[]})");
    // A newer format is refused outright, since rewriting it in the older form could lose data.
    // The file must come out byte for byte the same.
    auto failed = save_known_host(path, KnownHost{"h2", 22, "t", "f", 1});
    ASSERT_TRUE(std::holds_alternative<SaveFailed>(failed));
    EXPECT_EQ(std::get<SaveFailed>(failed).error,
              "known_hosts.json was written by a newer Zolvet (format v2); this version will not overwrite it — update Zolvet");
    EXPECT_EQ(read_file(path), R"({"v":2,"hosts":[]})");
    EXPECT_TRUE(list_known_hosts(path).empty());
}

// The pid of a child that has exited and been reaped: no process has it
// (until the kernel hands the number out again, which takes a full cycle).
pid_t ended_pid() {
    pid_t child = ::fork();
    // _exit skips exit handlers and stdio flushing, so the forked copy does not repeat the test
    // program's buffered output or cleanup.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(KnownHostsStore, WriteRemovesTemporariesOfEndedProcessesOnly) {
    test::TempDir dir;
    fs::path path = dir.path() / "known_hosts.json";
    pid_t dead = ended_pid();
    // The parent process serves as a running process other than this one.
    pid_t live = ::getppid();
    // Temporary names carry the writer's pid after the target name, and the sweep judges by that
    // pid whether the writer has ended.
    std::string stale = ".known_hosts.json." + std::to_string(dead) + ".3.tmp";
    std::string running = ".known_hosts.json." + std::to_string(live) + ".0.tmp";
    std::string own = ".known_hosts.json." + std::to_string(::getpid()) + ".99.tmp";
    std::string aside = "known_hosts.json.broken-17-2";
    // Left as a killed run leaves them, not by the writer: the store's save
    // is the first write into this folder, which is when it is swept.
    for (const std::string& name : {stale, running, own, aside, std::string(".known_hosts.json.x.1.tmp")}) {
        std::ofstream(dir.path() / name) << "left";
    }
    ASSERT_TRUE(std::holds_alternative<SaveSaved>(save_known_host(path, KnownHost{"h", 22, "t", "f", 1})));
    EXPECT_FALSE(fs::exists(dir.path() / stale));
    // Kept are the files of the running parent and of this process, the set-aside copy, and a name
    // whose pid part is not a number.
    for (const std::string& name : {running, own, aside, std::string(".known_hosts.json.x.1.tmp")}) {
        EXPECT_EQ(read_file(dir.path() / name), "left") << name;
    }
    EXPECT_EQ(load_known_hosts(path).size(), 1u);
}

TEST(KnownHostsStore, GenerationsOnlyGrow) {
    // A key never bumped starts at 0. The counters are shared across the process, so this host
    // name must not be bumped by another test.
    HostGeneration before = current_host_generation("Gen-Host", 22);
    EXPECT_EQ(before.key, "gen-host:22");
    EXPECT_EQ(before.generation, 0u);
    bump_host_generation(before.key);
    EXPECT_EQ(current_host_generation("gen-host", 22).generation, 1u);
    bool ran = false;
    // The snapshot holds generation 0 while the counter is now 1, so the callback is skipped. A
    // fresh snapshot lets it run.
    EXPECT_FALSE(with_generation_unchanged(before, [&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(with_generation_unchanged(current_host_generation("gen-host", 22), [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zolvet::ssh
