// The program's realloc (which wipes what it leaves behind) beside glibc's
// own, in one process and alternating: growth in small and in geometric
// steps, after a large free (which raises glibc's mmap threshold, so
// multi-MiB blocks stay on the heap), and in two threads at once.
// Usage: realloc_growth_bench [final MiB] [rounds]
#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
    const std::size_t final_size = (argc > 1 ? std::stoul(argv[1]) : 20) << 20;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const Pattern patterns[] = {
        {"1,000-byte steps", 1000, false, 1},
        {"1,000-byte steps after a 24 MiB free", 1000, true, 1},
        {"doubling after a 24 MiB free", 0, true, 1},
        {"1,000-byte steps, two threads", 1000, true, 2},
    };
    std::printf("%-40s %12s %12s %8s\n", "growth to final size", "glibc s", "program s", "ratio");
    for (const Pattern& p : patterns) {
        // Both sides alternate, and each is reported by its median: a minimum
        // keeps one lucky round of either side.
        std::vector<double> glibc_times, program_times;
        for (int r = 0; r < rounds; ++r) {
            glibc_times.push_back(run(kGlibc, p, final_size));
            program_times.push_back(run(kProgram, p, final_size));
        }
        const double glibc = median(glibc_times), program = median(program_times);
        std::printf("%-40s %12.4f %12.4f %8.2f\n", p.name, glibc, program, program / glibc);
    }
}
