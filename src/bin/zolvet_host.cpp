// zolvet-host: the core without a GUI, speaking JSON lines on stdin/stdout.
#include <string>
#include <vector>

#include "lib/headless_host.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return zolvet::lib::run_headless_host(args);
}
