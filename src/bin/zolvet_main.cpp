// Zolvet: the desktop program.
#include <string>
#include <vector>

#include "bin/desktop_app.h"

// args keeps the program name at index 0, as argv has it.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return zolvet::desktop::run_desktop(args);
}
