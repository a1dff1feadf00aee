"""The owners check (scripts/check_owners.py): every spelling of every raw
primitive planted in a small tree is reported with its path and line; the
same calls at an owner, in the allowed list, in comments and strings, or as
other things of the same name are not; and the repository itself passes."""
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CHECK = REPO / "scripts" / "check_owners.py"
TABLE = REPO / "scripts" / "owners.toml"

# The file's head every planted file gets: the aliases and using-declarations
# some spellings need. Cases are (class, primitive as the table names it, code).
PRELUDE = """\
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bp = boost::process;
namespace websocket = boost::beast::websocket;
using std::filesystem::remove;
using std::ifstream;
"""

CASES = [
    ("removing", "std::filesystem::remove", "std::filesystem::remove(p);"),
    ("removing", "std::filesystem::remove", "fs::remove(p, ec);"),
    ("removing", "std::filesystem::remove", "remove(p, ec);"),
    ("removing", "std::filesystem::remove", "std :: filesystem ::\n    remove(  // here\n        p);"),
    ("removing", "std::filesystem::remove_all", "stdfs::remove_all(p);"),  # alias from another file
    ("removing", "std::filesystem::remove_all", "std::experimental::filesystem::remove_all(p);"),
    ("removing", "std::filesystem::rename", "fs::rename(a, b, ec);"),
    ("removing", "std::filesystem::remove", "auto gone = &fs::remove;"),
    ("removing", "remove", "std::remove(c);"),
    ("removing", "remove", "::remove(c);"),
    ("removing", "rename", "::rename(a, b);"),
    ("removing", "rename", "rename(a, b);"),
    ("removing", "renameat", "renameat(d, a, d, b);"),
    ("removing", "renameat2", "::renameat2(d, a, d, b, RENAME_NOREPLACE);"),
    ("removing", "unlink", "::unlink(c);"),
    ("removing", "unlink", "if (unlink(c) != 0) {}"),
    ("removing", "unlink", "auto f = &::unlink;"),
    ("removing", "unlinkat", "::unlinkat(d, n, 0);"),
    ("removing", "rmdir", "rmdir(c);"),
    ("removing", "unlink", "auto f = &unlink;"),  # a bare name handed on as a value
    ("removing", "rmdir", "std::invoke(rmdir, c);"),
    ("removing", "remove", "auto gone = &remove;"),  # another file's own remove() is not this one's
    ("removing", "std::filesystem::remove_all", "using namespace std; filesystem::remove_all(p);"),
    ("removing", "std::filesystem::remove_all", "namespace a = std::filesystem; namespace b = a; b::remove_all(p);"),
    ("removing", "std::filesystem::remove_all", "std::filesystem::__cxx11::remove_all(p);"),
    ("removing", "std::filesystem::remove", "[&] { fs::remove(p); }();"),
    ("removing", "std::filesystem::remove_all", "EXPECT_TRUE(fs::remove_all(p) > 0);"),
    ("removing", "std::filesystem::remove_all", "fs /* a */ ::\n    // b\n    remove_all  // here\n    (p);"),
    ("removing", "std::filesystem::remove_all", "std::filesystem:: \\\n    remove_all(p);  // here"),
    ("removing", "unlink", "if (0 > unlink(c)) {}"),  # a comparison, not a template's ">"
    ("removing", "unlink", "ok = ok bitand unlink(c) == 0;"),
    ("removing", "unlink", "return ::unlink(c) == 0;"),  # a keyword before "::", not a namespace
    ("removing", "unlink", "int n = count * unlink(c);"),  # a product, not `T* unlink(`
    ("removing", "unlink", "int n = mask & unlink(c);"),
    ("removing", "unlink", "bool failed = 0 > ::unlink(c);"),  # a ">" no "<" balances compares
    ("removing", "rmdir", "int flipped = ~rmdir(c);"),  # not a destructor
    ("removing", "unlink", "int rc = unlink\r\n(c);"),
    ("removing", "syscall", "syscall(SYS_unlinkat, AT_FDCWD, c, 0);"),
    ("removing", "remove", "boost::nowide::remove(c);"),
    ("removing", "glib", "g_unlink(c);"),
    ("removing", "glib", "g_file_delete(file, nullptr, &error);"),
    ("writing", "std::ofstream", "std::ofstream out(p);"),
    ("writing", "std::ofstream", "std::basic_ofstream<char> out(p);"),
    ("writing", "std::ofstream", "std::wofstream out(p);"),
    ("writing", "std::ofstream", "auto out = std::ofstream(p);"),
    ("writing", "std::filebuf", "std::filebuf buf;"),
    ("writing", "openat", "int fd = ::openat2(d, n, &how, sizeof how);"),
    ("writing", "open", "int fd = ::open(c, O_RDONLY\n    | O_CREAT, 0600);"),
    ("writing", "syscall", "syscall(SYS_openat, AT_FDCWD, c, O_RDONLY);"),
    ("writing", "std::ofstream", "boost::filesystem::ofstream out(p);"),
    ("writing", "asio::stream_file", "asio::stream_file file(io, c, asio::file_base::write_only);"),
    ("writing", "boost::iostreams", "boost::iostreams::file_sink sink(c);"),
    ("writing", "open", "int fd = g_open(c, O_WRONLY | O_CREAT, 0600);"),
    ("writing", "glib", "g_file_set_contents(c, data, n, &error);"),
    ("writing", "std::filesystem::create_symlink", "fs::copy_symlink(a, b);"),
    ("writing", "library opener", 'gdk_pixbuf_save(icon, c, "png", &error, nullptr);'),
    ("writing", "std::fstream", "std::fstream both(p);"),
    ("writing", "fopen", 'std::FILE* f = fopen(c, "w");'),
    ("writing", "fopen", 'std::FILE* f = ::fopen(c, "a+");'),
    ("writing", "fopen", 'std::FILE* f = std::fopen(c, "r+b");'),
    ("writing", "freopen", 'freopen(c, "w", stdout);'),
    ("writing", "open", "int fd = ::open(c, O_WRONLY | O_CREAT, 0600);"),
    ("writing", "open", "int fd = open(c, O_RDONLY | O_TRUNC);"),
    ("writing", "open", "int fd = ::open(c,\n    O_TMPFILE | O_RDWR, 0600);"),
    ("writing", "open", "int fd = open64(c, O_APPEND | O_WRONLY);"),
    ("writing", "open", "int fd = ::open(c, flags);"),  # flags the text cannot tell: a write
    ("writing", "open", "int fd = ::open(c, flags);  // owners: writes"),
    ("writing", "open", "int fd = ::open(c, kAppendFlags);"),  # the file's own constant
    ("writing", "openat", "int fd = ::openat(d, n, O_RDWR | O_CLOEXEC);"),
    ("writing", "creat", "creat(c, 0600);"),
    ("writing", "mkstemp", "mkstemp(buf);"),
    ("writing", "mkstemp", "::mkdtemp(buf);"),
    ("writing", "std::filesystem::copy_file", "fs::copy_file(a, b, ec);"),
    ("writing", "std::filesystem::copy", "std::filesystem::copy(a, b);"),
    ("writing", "std::filesystem::create_directory", "std::filesystem::create_directory(p);"),
    ("writing", "std::filesystem::create_directories", "fs::create_directories(p, ec);"),
    ("writing", "std::filesystem::create_directories", "create_directories(p);"),
    ("writing", "std::filesystem::create_symlink", "fs::create_symlink(a, b);"),
    ("writing", "mkdir", "::mkdir(c, 0700);"),
    ("writing", "mkdir", "mkdirat(d, n, 0700);"),
    ("writing", "symlink", "symlink(a, b);"),
    ("writing", "link", "::linkat(d, a, d, b, 0);"),
    ("reading", "std::ifstream", "std::ifstream in(p);"),
    ("reading", "std::ifstream", "ifstream in(p);"),
    ("reading", "std::ifstream", "std::wifstream in(p);"),
    ("reading", "fopen", 'std::FILE* f = fopen(c, "rb");'),
    ("reading", "open", "int fd = ::open(c, O_RDONLY | O_CLOEXEC);"),
    ("reading", "open", "int fd = ::open(c, flags);  // owners: reads"),
    ("reading", "open", "int fd = ::open(c, kReadFlags);"),
    ("reading", "openat", "int fd = openat(d, n, O_RDONLY | O_DIRECTORY);"),
    ("reading", "std::filesystem::directory_iterator", "fs::directory_iterator it(p, ec);"),
    ("reading", "std::filesystem::directory_iterator", "for (auto& e : std::filesystem::directory_iterator{p}) {}"),
    ("reading", "std::filesystem::recursive_directory_iterator", "auto it = fs::recursive_directory_iterator(p);"),
    ("reading", "opendir", "DIR* dir = ::opendir(c);"),
    ("reading", "opendir", "DIR* dir = fdopendir(fd);"),
    ("reading", "scandir", "scandir(c, &list, nullptr, alphasort);"),
    ("reading", "glob", "glob(pattern, 0, nullptr, &found);"),
    ("reading", "fts_open", "FTS* walk = fts_open(paths, FTS_PHYSICAL, nullptr);"),
    ("reading", "glib", "g_file_get_contents(c, &data, &n, &error);"),
    ("reading", "glib", "GDir* dir = g_dir_open(c, 0, &error);"),
    ("reading", "boost::iostreams", "boost::iostreams::mapped_file_source in(c);"),
    ("reading", "library opener", "g_key_file_load_from_file(keys, c, G_KEY_FILE_NONE, &error);"),
    ("reading", "library opener", "archive_read_open_filename(a, c, 10240);"),
    ("processes", "fork", "pid_t pid = fork();"),
    ("processes", "fork", "pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);"),
    ("processes", "vfork", "pid_t pid = ::vfork();"),
    ("processes", "clone", "clone(child_main, stack, SIGCHLD, nullptr);"),
    ("processes", "posix_spawn", "posix_spawn(&pid, path, nullptr, nullptr, argv, environ);"),
    ("processes", "posix_spawn", "::posix_spawnp(&pid, name, &actions, nullptr, argv, environ);"),
    ("processes", "exec", "execvp(argv[0], argv);"),
    ("processes", "exec", "::execve(path, argv, envp);"),
    ("processes", "exec", 'execl("/bin/sh", "sh", nullptr);'),
    ("processes", "popen", 'std::FILE* out = popen(c, "r");'),
    ("processes", "system", "std::system(c);"),
    ("processes", "system", "int rc = system(c);"),
    ("processes", "g_spawn", "g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, &error);"),
    ("processes", "prctl(PR_SET_PDEATHSIG)", "::prctl(PR_SET_PDEATHSIG, SIGKILL);"),
    ("processes", "exec", "auto run = execvp;"),
    ("processes", "exec", 'execveat(fd, "", argv, envp, AT_EMPTY_PATH);'),
    ("processes", "syscall", "::syscall(SYS_execve, path, argv, envp);"),
    ("processes", "syscall", "constexpr long kClone = SYS_clone;"),  # the number kept for a later syscall
    ("processes", "popen", 'std::FILE* out = std::popen(c, "r");'),
    ("processes", "g_spawn", 'auto* sp = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "ls", nullptr);'),
    ("processes", "g_spawn", "g_app_info_launch_default_for_uri(uri, nullptr, &error);"),
    ("processes", "boost::process", 'bp::child child("/bin/ls");'),
    ("processes", "boost::process", 'boost::process::system("ls");'),
    ("processes", "wordexp", "wordexp(words, &expanded, 0);"),
    ("processes", "boost::process", "bp::v2::process child(io, exe, args);"),
    ("processes", "system", "boost::nowide::system(c);"),
    ("processes", "fork", "pid_t pid = _Fork();"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_URL, url.c_str());"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_PROXYPASSWORD,\n    proxy->password.c_str());  // here"),
    ("texts", "libcurl", "curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), 0);"),
    ("texts", "libpq", "PQexec(conn, sql.c_str());"),
    ("texts", "libpq", "::PQprepare(conn, \"\", sql.data(), 0, nullptr);"),
    ("texts", "libmariadb", "mysql_query(db, query.c_str());"),
    ("texts", "sqlite", "sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);"),
    ("texts", "sqlite", "sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);"),
    ("texts", "libssh2", "libssh2_channel_exec(channel, command.c_str());"),
    ("texts", "libgit2", "git_repository_open(&repo, path.c_str());"),
    ("work_tree", "git_checkout", "git_checkout_head(repo, &opts);"),
    ("work_tree", "git_reset", "check_git(git_reset(repo, target, GIT_RESET_HARD, &opts));"),
    ("work_tree", "git_merge", "if (git_merge(repo, heads, 1, &mo, &co) < 0) {}"),
    ("work_tree", "git_index_add_bypath", "git_index_add_all(index, &spec, 0, nullptr, nullptr);"),
    ("work_tree", "git_status", "git_status_list_new(&list, repo, &opts);"),
    ("work_tree", "git_diff_to_workdir", "git_diff_index_to_workdir(&diff, repo, index, &opts);"),
    ("texts", "libgit2", "git_remote_lookup(&r, repo, names[i]->c_str());"),
    ("texts", "openssl", "PKCS12_parse(p12, pass.c_str(), &key, &cert, &ca);"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_URL, &url[0]);"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_URL, std::data(url));"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_URL, &*url.begin());"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_URL, &url.front());"),
    ("texts", "libpq", "return ::PQexec(conn, sql.c_str());"),
    # a length elsewhere in the call is not this text's length
    ("texts", "libpq", "PQexecParams(conn, sql.c_str(), 1, nullptr, values, lengths_of(sql.size()), nullptr, 0);"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_URL, std::to_address(url.cbegin()));"),
    ("texts", "libcurl", "curl_easy_setopt(h, CURLOPT_URL, url.size() ? url.c_str() : nullptr);"),  # no length
    ("texts", "libcurl", "const char* host_text = host.c_str();\ncurl_easy_setopt(h, CURLOPT_RESOLVE, host_text);  // here"),
    ("decoding", "json::parse", "auto v = nlohmann::json::parse(text);"),
    ("decoding", "json::parse", "auto v = Json::parse(text);"),  # an alias from another file
    ("decoding", "json::parse", "auto v = nlohmann::ordered_json::parse(text, nullptr, false);"),
    ("decoding", "json::parse", "auto v = nlohmann::basic_json<>::parse(text);"),
    ("decoding", "json::accept", "bool ok = json::accept(text);"),
    ("decoding", "json::sax_parse", "json::sax_parse(text, &reader);"),
    ("decoding", "json::from_binary", "auto v = json::from_cbor(bytes);"),
    ("decoding", "_json", 'auto v = "{}"_json;'),
    ("decoding", "inflate", "inflate(&zs, Z_NO_FLUSH);"),
    ("decoding", "inflate", "::inflateInit2(&zs, 31);"),
    ("decoding", "inflate", "uncompress(out, &out_size, in, in_size);"),
    ("decoding", "BrotliDecoder", "BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &out, nullptr);"),
    ("decoding", "json::parse", "auto v = nlohmann::json::parse<const std::string&>(text);"),
    ("decoding", "json::parse", "auto read = &nlohmann::ordered_json::parse<std::string>;"),
    ("decoding", "json::parse", "auto v = Doc::parse(text);"),  # `using Doc = json;` in another file
    ("decoding", "json::parse", "auto v = Doc2::parse(text);"),  # through a namespace alias of nlohmann
    ("decoding", "inflate", "inflateInit2_(&zs, 31, ZLIB_VERSION, static_cast<int>(sizeof zs));"),
    ("decoding", "inflate", "inflateGetDictionary(&zs, dict, &n);"),
    ("decoding", "inflate", 'gzFile in = gzdopen(fd, "rb");'),
    ("decoding", "other decoders", "ZSTD_decompressStream(ctx, &out, &in);"),
    ("decoding", "beast::permessage_deflate", "websocket::permessage_deflate pmd;"),
    ("decoding", "boost::iostreams", "boost::iostreams::gzip_decompressor unzip;"),
    ("decoding", "other JSON readers", "boost::json::stream_parser reader;"),
    ("decoding", "other JSON readers", "boost::property_tree::read_json(stream, tree);"),
    ("decoding", "json-glib", "json_parser_load_from_data(parser, text, -1, &error);"),
    ("signals", "signal", "signal(SIGPIPE, SIG_IGN);"),
    ("signals", "signal", "std::signal(SIGXFSZ, SIG_IGN);"),
    ("signals", "sigaction", "::sigaction(SIGINT, &sa, nullptr);"),
    ("signals", "sigprocmask", "sigprocmask(SIG_SETMASK, &none, nullptr);"),
    ("signals", "pthread_sigmask", "pthread_sigmask(SIG_BLOCK, &set, nullptr);"),
    ("signals", "asio::signal_set", "boost::asio::signal_set signals(io, SIGTERM);"),
    ("signals", "asio::signal_set", "asio::signal_set signals(io, SIGINT);"),
    ("signals", "signal", "sigset(SIGPIPE, SIG_IGN);"),
    ("signals", "sigprocmask", "sigsetmask(0);"),
    ("signals", "syscall", "syscall(SYS_rt_sigaction, SIGINT, &sa, nullptr, 8);"),
    ("signals", "signal", "g_unix_signal_add(SIGTERM, on_term, nullptr);"),
    ("signals", "sigaction", "siginterrupt(SIGINT, 1);"),
    ("socket_setup", "TCP_NODELAY", "::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);"),
    ("socket_setup", "asio::ip::tcp::no_delay", "socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);"),
    ("socket_setup", "asio::ip::tcp::no_delay", "socket.set_option(asio::ip::tcp::no_delay(true));"),
    ("socket_setup", "asio::ip::tcp::no_delay", "stream.socket().set_option(tcp::no_delay(true), ignored);"),
    ("flushing", "fsync", "if (::fsync(fd) != 0) {}"),
    ("flushing", "fdatasync", "fdatasync(fd);"),
    ("flushing", "sync_file_range", "::sync_file_range(fd, 0, n, SYNC_FILE_RANGE_WRITE);"),
    ("flushing", "syncfs", "syncfs(fd);"),
    ("flushing", "syscall", "syscall(SYS_fdatasync, fd);"),
]

# Other things of the same names, and the primitives' names where no call is.
QUIET = r"""
// std::filesystem::remove(p); unlink(c); fork();
/* fs::remove_all(p);
   std::ofstream out(p); */
const char* a = "unlink(c); system(c)";
const char* b = R"x(fork(); std::filesystem::remove(p) )" )x";
char paren = '(';
int big = 1'000'000;
store.remove(id);
conn->open(path);
other::open(path, O_WRONLY);
Store::rename(a, b);
bool remove(const Id& id);
void open(std::string path) {}
std::vector<int> open(std::string path);
auto it = std::remove(v.begin(), v.end(), 3);
auto clock = VaultClock::system();
std::system_error failure(errno, std::generic_category());
boost::system::error_code code;
struct sigaction sa {};
sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
libssh2_channel_write(channel, chunk.data(), chunk.size());
git_remote_lookup(&r, repo, git_c_str(name));
sqlite3_bind_text(st, 1, &t[0], static_cast<int>(t.size()), SQLITE_TRANSIENT);
const char* shown = url.c_str();
std::puts(shown);
::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
std::vector<std::vector<int>> open(int flags);
sigset_t sigset;
int ignored = sigemptyset(&sigset);
int link = 0;
void takes(const Options& open, Flags* truncate) { use(open, truncate); }
struct Unlinker { ~Unlinker(); virtual ~Unlinker(); };
Unlinker::~Unlinker() {}
auto size = std::vector<int>::size_type{};
int linked = use(link, &link);
auto spawned = Runner::spawn(x);
bool counted = x && unlink_count > 0;
using Mine = other::json;
auto mine = Mine::parse(text);
namespace local { void f() { using namespace std::filesystem; } }
auto kept = local::remove_all(p);
auto where = g_file_get_path(file);
gdk_pixbuf_save_to_buffer(icon, &bytes, &size, "png", &error, nullptr);
sqlite3_bind_text(st, 1, &t.front(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
other::file_sink sink;
std::filesystem::path file;
#if __has_include(<fstream>)
#error unlink(c) is refused here
#endif
// a comment that goes on \
unlink(c);
auto copy = [&](int n) { return n; };
copy(1);
co_await remove(sibling);
#include <fstream>
"""


def run_check(root, *extra, cwd=None):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root), *extra], capture_output=True,
                          text=True, cwd=cwd or root, timeout=120)


def reported(stdout):
    """{(path, line): (class, rest)} of the check's report lines."""
    out = {}
    for line in stdout.splitlines():
        m = re.match(r"(\S+):(\d+): (\w+): (.*)$", line)
        if m:
            out[(m.group(1), int(m.group(2)))] = (m.group(3), m.group(4))
    return out


def plant(path, cases):
    """Writes the cases into `path` inside a function, one per statement, and
    answers the line each case's primitive is on."""
    lines = PRELUDE.splitlines() + ["constexpr int kAppendFlags = O_WRONLY | O_APPEND;",
                                    "constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;", "void planted() {"]
    where = []
    for _cls, _name, code in cases:
        first = len(lines) + 1
        code_lines = code.split("\n")
        # a case over several lines is reported where its primitive is named,
        # the line marked "// here", else its first
        name_line = next((i for i, t in enumerate(code_lines) if t.endswith("// here")), 0)
        where.append(first + name_line)
        lines.extend("    " + t for t in code_lines)
    lines.append("}")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n")
    return where


def table_head():
    """The repository's table without its allowed call sites: its classes,
    primitives and owner files (a class added after the allowed sections
    too)."""
    sections = re.split(r"^(?=\[)", TABLE.read_text(), flags=re.M)
    return "".join(part for part in sections if not part.startswith("[allowed."))


def make_tree(tmp_path, allowed_text=""):
    root = tmp_path / "tree"
    (root / "src" / "other").mkdir(parents=True)
    (root / "src" / "other" / "aliases.h").write_text(
        "namespace stdfs = std::filesystem;\nusing Json = nlohmann::ordered_json;\nusing Doc = json;\n"
        "namespace nl = nlohmann;\nusing Doc2 = nl::json;\n")
    (root / "scripts").mkdir()
    (root / "scripts" / "owners.toml").write_text(table_head() + allowed_text)
    return root


def test_every_planted_spelling_is_reported_with_its_path_and_line(tmp_path):
    root = make_tree(tmp_path)
    by_class = {}
    for case in CASES:
        by_class.setdefault(case[0], []).append(case)
    expected = {}
    for cls, cases in by_class.items():
        rel = f"src/planted/{cls}.cpp"
        for case, line in zip(cases, plant(root / rel, cases)):
            expected[(rel, line)] = case
    (root / "src" / "quiet.cpp").write_text(PRELUDE + QUIET)

    result = run_check(root)
    assert result.returncode == 1, result.stdout + result.stderr
    got = reported(result.stdout)
    missing = {k: v for k, v in expected.items() if k not in got}
    assert not missing, f"not reported: {missing}\n{result.stdout}"
    wrong = {k: (expected[k], got[k]) for k in expected if got[k][0] != expected[k][0]}
    assert not wrong, wrong
    assert all("; use " in rest for _cls, rest in got.values())
    extra = {k: v for k, v in got.items() if k not in expected}
    assert not extra, f"reported but not planted: {extra}"


def test_the_same_calls_at_an_owner_or_allowed_are_not_reported(tmp_path):
    head = tomllib.loads(table_head())
    by_class = {}
    for case in CASES:
        by_class.setdefault(case[0], []).append(case)
    allowed = []
    plan = []
    for cls, cases in by_class.items():
        owners = head["classes"][cls].get("owner_files", [])
        if owners:
            plan.append((owners[0], cases))
        rel = f"src/allowed/{cls}.cpp"
        plan.append((rel, cases))
        counts = {}
        for _cls, name, _code in cases:
            counts[name] = counts.get(name, 0) + 1
        calls = ", ".join(f'"{n}" = {c}' for n, c in counts.items())
        allowed.append(f'[allowed.{cls}]\n"{rel}" = {{ calls = {{ {calls} }}, reason = "planted by the test" }}\n')
    allowed_text = "\n".join(allowed)
    # an allowed call that the file no longer makes is a note, not a failure
    allowed_text = allowed_text.replace(
        "[allowed.signals]\n", '[allowed.signals]\n"src/gone.cpp" = { calls = { "signal" = 1 }, reason = "routed" }\n')
    root = make_tree(tmp_path, "\n" + allowed_text)
    for rel, cases in plan:
        plant(root / rel, cases)

    result = run_check(root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not reported(result.stdout), result.stdout
    assert "note:" in result.stdout and "src/gone.cpp" in result.stdout
    summary = [line for line in result.stdout.splitlines() if line.startswith("check_owners:")]
    assert len(summary) == 1, result.stdout

    # One call more than the table allows in a listed file is reported, at
    # its own line even when it comes before the listed ones.
    listed = root / "src" / "allowed" / "removing.cpp"
    for text, line in ((listed.read_text() + "void one_more() { ::unlink(c); }\n", None),
                       ("void one_first() { ::unlink(c); }\n" + listed.read_text(), 1)):
        listed.write_text(text)
        result = run_check(root)
        assert result.returncode == 1
        got = reported(result.stdout)
        line = line or len(text.splitlines())
        assert got.get(("src/allowed/removing.cpp", line), ("", ""))[0] == "removing", result.stdout
        assert "allows" in got[("src/allowed/removing.cpp", line)][1]


# Whole files: (path, class, code, the line the call is reported on). Their
# names and folders are read as the build reads them, and namespaces, macros
# and line ends at file level are judged there.
FILE_CASES = [
    ("src/planted/ns_using.cpp", "removing",
     "namespace myfs {\nusing namespace std::filesystem;\n}\nvoid f() { myfs::remove_all(p); }\n", 4),
    ("src/planted/ns_decl.hpp", "removing",
     "namespace myfs2 { using std::filesystem::remove_all; }\ninline void f() { myfs2::remove_all(p); }\n", 2),
    ("src/planted/nested.cc", "removing",
     "namespace outer { namespace fs2 = std::filesystem; }\nvoid f() { outer::fs2::remove_all(p); }\n", 2),
    ("src/planted/macro.h", "removing", "#pragma once\n#define DROP unlink(c)\n", 2),
    ("src/planted/macro_name.inl", "removing", "#define DROP_FN unlink\n", 1),
    ("src/planted/digraph.h", "removing", "%:define DROP unlink(c)\n", 1),
    ("src/planted/macro_global.h", "removing", "#define DROP_GLOBAL ::unlink(c)\n", 1),
    ("src/planted/macro_text.h", "texts", "#define RUN_SQL ::PQexec(conn, sql.c_str())\n", 1),
    ("src/planted/macro_body.ipp", "processes", "#define RUN(argv) \\\n    execvp(argv[0], argv)\n", 2),
    ("src/planted/lone_cr.tcc", "removing", "void f() {\n    // a note\r    unlink(c);\n}\n", 3),
    ("src/planted/crlf.cpp", "removing", "void f()\r\n{\r\n    ::unlink\r\n(c);\r\n}\r\n", 3),
    # a lambda of that name is that lambda only in its own block
    ("src/planted/lambda_elsewhere.cpp", "processes",
     'void a() {\n    auto system = [](const char* c) { return c; };\n    system("x");\n}\nvoid b() { system("ls"); }\n', 5),
    # a flags constant defined twice is read with both definitions
    ("src/planted/flags_twice.cpp", "writing",
     "void b() {\n    constexpr int kFlags = O_WRONLY | O_CREAT;\n    int fd = ::open(c, kFlags);\n}\n"
     "void a() {\n    constexpr int kFlags = O_RDONLY;\n}\n", 3),
    ("src/planted/UPPER.CPP", "processes", "void f() { fork(); }\n", 1),
    ("src/planted/digest.cpp.in", "processes", "void f() { std::system(@COMMAND@); }\n", 1),
    ("src/a_new_folder/deeper/part.hxx", "signals", "inline void f() { std::signal(SIGPIPE, SIG_IGN); }\n", 1),
    ("src/linked/outside.cpp", "writing", "void f() { std::ofstream out(p); }\n", 1),  # a linked folder
]


def test_every_file_the_build_reads_is_read_and_judged_at_file_level(tmp_path):
    root = make_tree(tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    (root / "src" / "linked").symlink_to(outside, target_is_directory=True)
    (root / "src" / "loop").symlink_to(root / "src", target_is_directory=True)  # read once, not forever
    for rel, _cls, code, _line in FILE_CASES:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(code.encode())
    (root / "src" / "planted" / "notes.txt").write_text("unlink(c);\n")  # not a source
    # a member of that name, declared in a header the file includes
    (root / "src" / "other" / "options.h").write_text("struct Options {\n    bool truncate = false;\n};\n")
    (root / "src" / "other" / "options.cpp").write_text(
        '#include "options.h"\nbool Options::chosen() const { return pick(truncate); }\n')
    (root / "src" / "quiet.cpp").write_text(PRELUDE + QUIET)

    result = run_check(root)
    assert result.returncode == 1, result.stdout + result.stderr
    got = reported(result.stdout)
    expected = {(rel, line): cls for rel, cls, _code, line in FILE_CASES}
    assert {k: v[0] for k, v in got.items()} == expected, result.stdout


@pytest.mark.parametrize("table, message", [
    ("[classes.x]\nowner = 'o'\nprimitives = [{ name = 'unlink' }]\n[allowed.x]\n'src/a.cpp' = { calls = { unlink = 1 } }\n",
     "no reason"),
    ("[classes.x]\nowner = 'o'\nprimitives = [{ name = 'unlink' }]\n[allowed.x]\n'src/a.cpp' = { calls = { rmdir = 1 }, reason = 'r' }\n",
     "not a primitive"),
    ("[classes.x\n", "cannot read"),
])
def test_a_table_it_cannot_use_stops_it_with_status_2(tmp_path, table, message):
    root = tmp_path / "tree"
    (root / "src").mkdir(parents=True)
    (root / "owners.toml").write_text(table)
    result = run_check(root, "--table", str(root / "owners.toml"))
    assert result.returncode == 2
    assert message in result.stderr


def test_the_repository_passes_and_so_does_a_copy_until_a_call_is_planted(tmp_path):
    result = subprocess.run([sys.executable, "scripts/check_owners.py"], cwd=REPO, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line for line in result.stdout.splitlines() if line.startswith("check_owners:")]

    # A copy of the checkout, run by its own script from elsewhere: the copy is read.
    copy = tmp_path / "copy"
    shutil.copytree(REPO / "src", copy / "src")
    shutil.copytree(REPO / "scripts", copy / "scripts")
    target = copy / "src" / "core" / "hex.cpp"
    target.write_text(target.read_text() + "\nvoid planted() { std::filesystem::remove_all(\"/\"); }\n")
    result = subprocess.run([sys.executable, str(copy / "scripts" / "check_owners.py")], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stdout
    line = len(target.read_text().splitlines())
    assert f"src/core/hex.cpp:{line}: removing: std::filesystem::remove_all; use " in result.stdout
