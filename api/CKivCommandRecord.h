#pragma once
// Arguments and results of one command, built on the caller's stack. The
// user-agent thread reads and writes it while the caller waits and keeps no
// pointer into it afterwards.

#include <cstdint>

#include "runtime/CKivString.h"

struct CKivCommandRecord {
    int32_t i[5] = {0, 0, 0, 0, 0};
    uint64_t u64 = 0;
    const void* data = nullptr;
    int32_t size = 0;
    CKivString t[9];
    uint8_t f[3] = {0, 0, 0};

    uint8_t success = 0;
    int32_t r0 = 0;
    int32_t r1 = 0;
    CKivString text;
};
