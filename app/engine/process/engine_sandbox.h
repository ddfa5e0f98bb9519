#pragma once

#include <string>

namespace nivo {

// Takes from the calling process, for good, the right to change any file: it may read what it
// likes, but it can create, write, rename or remove nothing outside /dev (the sound devices,
// /dev/null, and the shared memory PulseAudio may use under /dev/shm). The engine writes no
// file of its own; this makes that provable, and keeps a fault in the SIP stack away from the
// user's files. Network and the sound server's socket stay open. Uses Landlock; the caller must
// have set PR_SET_NO_NEW_PRIVS.
struct SandboxOutcome {
    bool applied = false;
    std::string why_not; // when not applied: what the kernel said
};
SandboxOutcome forbid_file_changes();

} // namespace nivo
