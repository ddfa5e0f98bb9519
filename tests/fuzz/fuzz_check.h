#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant stops the fuzzer at once, with the input that broke it kept.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
}

inline void expect(bool ok, const char* what) {
    if (!ok)
        broken(what);
}
