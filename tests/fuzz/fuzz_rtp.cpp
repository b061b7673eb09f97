// Any datagram given to the RTP parser and, when accepted, to a jitter buffer
// under every codec; the buffer is then drained.

#include <cstddef>
#include <cstdint>

#include "media/CKivJitterBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CAudioCodecLib codecs;
    static CKivJitterBuffer jitter(codecs);
    CKivRtpPacket packet;
    if (!packet.Parse(data, static_cast<int>(size))) return 0;
    packet.codec = kivaudio::CodecOfPayload(packet.PayloadType());
    if (packet.codec < 0) packet.codec = packet.PayloadType() % kivaudio::kCodecCount;
    jitter.Insert(packet);
    unsigned char frame[CKivJitterBuffer::kFrameBytes];
    for (int i = 0; i < 4; ++i) jitter.ReadFrame(frame);
    if (jitter.Queued() > 2000) __builtin_trap();  // the flood limit must hold
    return 0;
}
