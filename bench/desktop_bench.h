#pragma once
// What the benchmarks that drive the real program on the harness's desktop share.
#include "app/store/config.h"
#include "support/test_env.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace nivo::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Saves the harness's first account (1001, UDP, no extension panel) where this process's
// XDG folders point, its password in the keyring; returns it.
inline PabxConfig save_first_account() {
    PabxConfig cfg = test::user_a_account();
    cfg.sip_exten = cfg.username;
    cfg.blf_enabled = false;
    save_config(cfg);
    return cfg;
}

} // namespace nivo::bench
