/*
 * Builds a Landlock ruleset from the file-changing rights the running kernel knows, grants some of
 * them back beneath /dev, and applies it to the calling thread. A step that fails returns early
 * with the reason in the outcome, and nothing is restricted then. Threads started later inherit
 * the limits, so this has to run before any other thread exists.
 */
#include "app/engine/process/engine_sandbox.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nivo {

namespace {

// Newer than this system's headers: truncating a file (Landlock ABI 3).
constexpr __u64 ACCESS_FS_TRUNCATE = 1ULL << 14;

// Everything that changes the file system.
constexpr __u64 CHANGES = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                          LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                          LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                          LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                          LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

std::string failed(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

} // namespace

SandboxOutcome forbid_file_changes() {
    SandboxOutcome outcome;
    // With this flag the call returns the ABI version and not a descriptor, or -1 where Landlock
    // is absent or disabled.
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        outcome.why_not = failed("Landlock");
        return outcome;
    }
    // The kernel rejects a ruleset naming rights it doesn't know, so newer bits join by version:
    // ABI 2 adds REFER but not truncation.
    __u64 handled = CHANGES;
    if (abi >= 2)
        handled |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        handled |= ACCESS_FS_TRUNCATE;
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const int ruleset =
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
    if (ruleset < 0) {
        outcome.why_not = failed("landlock_create_ruleset");
        return outcome;
    }
    // Devices (sound, /dev/null) and PulseAudio's shared memory under /dev/shm.
    const int dev = ::open("/dev", O_PATH | O_CLOEXEC);
    // If /dev can't be opened, no exception is added and the ruleset denies changes there too.
    if (dev >= 0) {
        landlock_path_beneath_attr beneath{};
        beneath.parent_fd = dev;
        // A rule may grant only handled rights, or adding it fails; on ABI 2 the mask drops the
        // truncate bit.
        beneath.allowed_access =
            handled & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                       LANDLOCK_ACCESS_FS_REMOVE_FILE | ACCESS_FS_TRUNCATE);
        const long added =
            ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        ::close(dev);
        if (added != 0) {
            outcome.why_not = failed("landlock_add_rule");
            ::close(ruleset);
            return outcome;
        }
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        // Built before the close below, which could overwrite errno.
        outcome.why_not = failed("landlock_restrict_self");
        ::close(ruleset);
        return outcome;
    }
    ::close(ruleset);
    outcome.applied = true;
    return outcome;
}

} // namespace nivo
