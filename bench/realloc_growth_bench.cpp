// The program's realloc (which wipes what it leaves behind) beside glibc's
// own: growth in small and in geometric steps, after a large free (which
// raises glibc's mmap threshold, so multi-MiB blocks stay on the heap), and
// in two threads at once.
//
// Every timed run is a fresh process of its own, the two sides alternating:
// in one process the side that ran first would leave the heap (its top, its
// free chunks, glibc's mmap threshold) to the other, and the program's
// mapped blocks leave a heap on which glibc's own growth no longer happens
// in place. Each process times its side twice: on the fresh heap, then on
// the heap its own first run left (a long-running program's usual state).
// Usage: realloc_growth_bench [final MiB] [rounds]
//        realloc_growth_bench --side glibc|ours <row> <final MiB>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_realloc(void* p, size_t size);
}

extern char** environ;

namespace {

struct Allocator {
    void* (*malloc_fn)(size_t);
    void* (*realloc_fn)(void*, size_t);
    void (*free_fn)(void*);
};
const Allocator kGlibc{__libc_malloc, __libc_realloc, __libc_free};
const Allocator kProgram{std::malloc, std::realloc, std::free};

void grow(const Allocator& a, std::size_t step, std::size_t final_size) {
    std::size_t size = step ? step : 1024;
    auto* block = static_cast<char*>(a.malloc_fn(size));
    while (size < final_size) {
        const std::size_t next = step ? size + step : size * 2;
        block = static_cast<char*>(a.realloc_fn(block, next));
        if (!block) std::abort();
        block[next - 1] = 1;
        size = next;
    }
    a.free_fn(block);
}

void free_a_large_block(const Allocator& a) {
    void* large = a.malloc_fn(24u << 20);
    std::memset(large, 1, 24u << 20);
    a.free_fn(large);
}

struct Pattern {
    const char* name;
    std::size_t step;  // 0: doubling
    bool after_large_free;
    int threads;
};

const Pattern kPatterns[] = {
    {"1,000-byte steps", 1000, false, 1},
    {"1,000-byte steps after a 24 MiB free", 1000, true, 1},
    {"doubling after a 24 MiB free", 0, true, 1},
    {"1,000-byte steps, two threads", 1000, true, 2},
};
constexpr int kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

double run(const Allocator& a, const Pattern& p, std::size_t final_size) {
    if (p.after_large_free) free_a_large_block(a);
    auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < p.threads; ++i) threads.emplace_back([&] { grow(a, p.step, final_size); });
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "realloc_growth_bench: %s\n", what.c_str());
    std::exit(1);
}

// The program links the wipe, which caps glibc's arenas at start; glibc's
// side runs with glibc's own default (8 per core) unless the caller chose a
// cap, so each side has its own settings.
std::vector<std::string> environment_for(const std::string& side) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const bool chosen = std::getenv("MALLOC_ARENA_MAX") != nullptr;
    if (side == "glibc" && !chosen) {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        env.push_back("MALLOC_ARENA_MAX=" + std::to_string(8 * (cores > 0 ? cores : 1)));
    }
    return env;
}

struct Timing {
    double fresh;  // on a fresh heap
    double again;  // on the heap the first run left
};

// Two timed runs of one side in a process of its own, which prints their seconds.
Timing run_in_fresh_process(const std::string& self, const std::string& side, int pattern,
                            unsigned long final_mib) {
    int out[2];
    if (pipe(out) != 0) fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);

    std::vector<std::string> args{self, "--side", side, std::to_string(pattern), std::to_string(final_mib)};
    std::vector<std::string> env = environment_for(side);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) fail("cannot start " + self + ": " + std::strerror(spawned));

    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("reading a run's result failed");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid failed");
    }
    Timing timing{};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %lf", &timing.fresh, &timing.again) != 2)
        fail("the " + side + " run of \"" + kPatterns[pattern].name + "\" failed");
    return timing;
}

std::string own_path() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) fail("cannot find this program's path");
    return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--side") == 0) {
        const std::string side = argv[2];
        const int pattern = std::stoi(argv[3]);
        if ((side != "glibc" && side != "ours") || pattern < 0 || pattern >= kPatternCount)
            fail("usage: --side glibc|ours <row 0-" + std::to_string(kPatternCount - 1) + "> <final MiB>");
        const std::size_t final_size = std::stoul(argv[4]) << 20;
        const Allocator& allocator = side == "glibc" ? kGlibc : kProgram;
        const double fresh = run(allocator, kPatterns[pattern], final_size);
        const double again = run(allocator, kPatterns[pattern], final_size);
        std::printf("%.9f %.9f\n", fresh, again);
        return 0;
    }
    const unsigned long final_mib = argc > 1 ? std::stoul(argv[1]) : 20;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::string self = own_path();
    std::printf("%-40s %23s %23s\n", "", "fresh heap", "heap the side left");
    std::printf("%-40s %8s %8s %5s %8s %8s %5s\n", "growth to final size", "glibc s", "ours s", "ratio", "glibc s",
                "ours s", "ratio");
    for (int p = 0; p < kPatternCount; ++p) {
        // The sides alternate, and which goes first does too; each is reported
        // by its median (a minimum keeps one lucky round of either side) and
        // the ratio is that of the medians.
        std::vector<double> glibc_fresh, ours_fresh, glibc_again, ours_again;
        for (int r = 0; r < rounds; ++r) {
            const bool glibc_first = r % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool glibc = (turn == 0) == glibc_first;
                const Timing t = run_in_fresh_process(self, glibc ? "glibc" : "ours", p, final_mib);
                (glibc ? glibc_fresh : ours_fresh).push_back(t.fresh);
                (glibc ? glibc_again : ours_again).push_back(t.again);
            }
        }
        const double gf = median(glibc_fresh), of = median(ours_fresh);
        const double ga = median(glibc_again), oa = median(ours_again);
        std::printf("%-40s %8.4f %8.4f %5.2f %8.4f %8.4f %5.2f\n", kPatterns[p].name, gf, of, of / gf, ga, oa,
                    oa / ga);
        std::fflush(stdout);
    }
}
