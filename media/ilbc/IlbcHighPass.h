#pragma once
// The codec's second-order high-pass filters (the encoder's input filter, the
// decoder's output filter), direct form I. May filter in place.

#include <array>

namespace ilbc {
// memory: the last two inputs, then the last two outputs.
inline void HighPass(const float* zeros, const float* poles, std::array<float, 4>& memory, const float* in, float* out,
                     int samples) {
    float* m = memory.data();
    for (int n = 0; n < samples; ++n) {
        float x = in[n];
        float y = zeros[0] * x + zeros[1] * m[0] + zeros[2] * m[1] - poles[1] * m[2] - poles[2] * m[3];
        m[1] = m[0];
        m[0] = x;
        m[3] = m[2];
        m[2] = y;
        out[n] = y;
    }
}
}  // namespace ilbc
