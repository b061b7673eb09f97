#pragma once
// The inner product the iLBC searches spend their time in. Four running sums
// instead of one: the additions no longer wait on each other and the compiler
// may keep the sums in one vector register (it may not reorder a single sum).

namespace ilbc {
inline float Dot(const float* a, const float* b, int n) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s2) + (s1 + s3);
}
}  // namespace ilbc
