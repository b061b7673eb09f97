#pragma once
// The largest receive queue a socket may ask for here (net.core.rmem_max),
// for tests that need one larger than a stock system allows.

#include <cstdio>

inline long ReceiveQueueLimit() {
    long limit = 0;
    if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (fscanf(f, "%ld", &limit) != 1) limit = 0;
        fclose(f);
    }
    return limit;
}
