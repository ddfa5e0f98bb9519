// What `nivo_zarav` on the command line, the menu entry and the link handler start: the program
// proper (lib/nivo-zarav/nivo_zarav), run with glibc's per-thread malloc caches turned off and
// the malloc thresholds of app/program/malloc_tuning.h.
//
// Each thread keeps up to 7 freed blocks of each of 64 sizes to itself, wherever they came from.
// Blocks of the engine's heap that end up in other threads' caches stay out of its reach, and
// keep the pages under them in memory however much the engine gives back once its calls are
// over: after a thousand calls, now and then several MiB for good. glibc reads that setting
// only from the environment at exec, hence this launcher; the thresholds come with it, so that
// they hold from the first allocation. Linked statically and using only the C library, it adds
// under a millisecond to a start.
#include "app/program/malloc_tuning.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char* const PROGRAM_PLACES[] = {"/../lib/nivo-zarav/nivo_zarav",
                                      "/lib/nivo-zarav/nivo_zarav"};

} // namespace

int main(int, char** argv) {
    // Installed, the program is in lib/nivo-zarav beside bin/; in the build tree, in
    // lib/nivo-zarav beside this launcher.
    char dir[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", dir, sizeof(dir) - 1);
    if (length <= 0) {
        std::perror("nivo_zarav: /proc/self/exe");
        return 127;
    }
    dir[length] = '\0';
    *std::strrchr(dir, '/') = '\0';
    char program[PATH_MAX + 64] = "";
    for (const char* relative : PROGRAM_PLACES) {
        std::snprintf(program, sizeof(program), "%s%s", dir, relative);
        if (::access(program, X_OK) == 0)
            break;
        program[0] = '\0';
    }
    if (!program[0]) {
        std::fprintf(stderr, "nivo_zarav: lib/nivo-zarav/nivo_zarav not found beside %s\n", dir);
        return 127;
    }

    // Added to what the user set, if anything; glibc takes the last value of a setting.
    const char* user = std::getenv("GLIBC_TUNABLES");
    const size_t size = (user ? std::strlen(user) + 1 : 0) + sizeof(nivo::MALLOC_TUNABLE);
    char* tunables = static_cast<char*>(std::malloc(size));
    if (!tunables)
        return 127;
    std::snprintf(tunables, size, "%s%s%s", user && *user ? user : "", user && *user ? ":" : "",
                  nivo::MALLOC_TUNABLE);
    if (::setenv("GLIBC_TUNABLES", tunables, 1) != 0) {
        std::perror("nivo_zarav: GLIBC_TUNABLES");
        return 127;
    }
    // The same arguments, the name the user started included: the desktop and the program
    // know the window by it.
    ::execv(program, argv);
    std::fprintf(stderr, "nivo_zarav: %s: %s\n", program, std::strerror(errno));
    return 127;
}
