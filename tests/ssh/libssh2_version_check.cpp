// The SSH test programs run on the libssh2 the build links (built by
// scripts/install-deps.sh): they stop at start-up when the loader handed
// them an older one, before any test could pass on the wrong library.
#include <libssh2.h>

#include <cstdio>
#include <cstdlib>

namespace {

const bool kLibssh2Checked = [] {
    if (!libssh2_version(0x010b00)) {
        std::fprintf(stderr, "libssh2 %s is loaded; 1.11 or later is needed (scripts/install-deps.sh)\n",
                     libssh2_version(0));
        std::abort();
    }
    return true;
}();

}  // namespace
