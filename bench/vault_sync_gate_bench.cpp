// The vault push gate on an account database planted by
// bench/vault_sync_status.py: prints the median milliseconds of `rounds`
// evaluations, each on the open connection as the push drain runs it.
//
// usage: vault_sync_gate_bench <zolvet.db> [rounds=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sync/db/boot.h"
#include "vault/cloud/gate.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vault_sync_gate_bench <zolvet.db> [rounds=50]\n");
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    zolvet::sync::Connection conn = zolvet::sync::open_sync_connection(argv[1]);
    std::vector<double> ms;
    std::size_t held = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        zolvet::vault_sync::VaultSyncGate gate = zolvet::vault_sync::vault_scope_sync_gate(conn);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        held = gate.held.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %zu\n", ms[ms.size() / 2], held);
    return 0;
}
