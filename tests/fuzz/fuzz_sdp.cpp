// Any bytes given to the SDP reader and every one of its readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/COpusCodec.h"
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
    // An answer that accepts every line with what it offers, then one that refuses them all.
    std::vector<CSdpMedia> media = sdp.GetMedia();
    CSdpAnswer answer;
    answer.connectionAddress = answer.originAddress = "192.0.2.1";
    answer.direction = "sendrecv";
    for (const CSdpMedia& m : media) {
        CSdpAnswerStream stream;
        stream.accepted = true;
        stream.port = 4000;
        stream.codecs = sdp.GetCodecsOf(m.index, &stream.telephoneEvent);
        for (const CSdpCodec& c : stream.codecs) kivopus::SettingsFor(32000, sdp.FmtpOf(m.index, c.payload));
        stream.crypto.key = sdp.GetCryptoOf(m.index);
        answer.streams.push_back(stream);
    }
    CKivString built;
    sdp.BuildAnswer(answer, built);
    for (CSdpAnswerStream& stream : answer.streams) stream.accepted = false;
    sdp.BuildAnswer(answer, built);
    return 0;
}
