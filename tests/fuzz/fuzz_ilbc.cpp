// iLBC payloads of any length and content: whole 38/50-byte frames decode to
// bounded audio, anything else is refused; concealment between them (odd
// lengths) runs on whatever state they left; the decoder's state survives all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/CiLBC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CiLBC codec;  // kept across inputs: mode switches and filter state too
    if (size > 400) return 0;  // ten frames at most: state carries over between inputs anyway
    static short pcm[400 / 50 * 240];  // the most samples 400 bytes can give: 30 ms frames
    int bytes = 0;
    bool ok = codec.Decode(data, static_cast<int>(size), pcm, &bytes);
    if (ok != (size > 0 && (size % 50 == 0 || size % 38 == 0))) abort();
    if (ok && bytes != codec.GetDecodedSize(static_cast<int>(size))) abort();
    if (size % 2) {
        if (!codec.Conceal(pcm, &bytes) || bytes != codec.GetFramePCMBytes()) abort();
    }
    return 0;
}
