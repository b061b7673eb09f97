// Any bytes given to the SDP reader and every one of its readers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/CPacketBuildSDP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // the reader takes a C string
    CPacketBuildSDP sdp;
    if (!sdp.ParseSDP(text.c_str())) return 0;
    CKivString address, fmtp;
    sdp.GetConnectionAddress(address);
    int telephoneEvent = 0;
    for (int n = 0; n < 3; ++n) {
        sdp.GetAudioCodecs(n, &telephoneEvent);
        sdp.GetAudioPort(n);
        sdp.GetVideoPort(n);
        sdp.GetAudioCrypto(n);
        sdp.GetVideoCrypto(n);
    }
    sdp.GetVideoCodecs(&fmtp);
    sdp.IsRemoteSendOnly();
    return 0;
}
