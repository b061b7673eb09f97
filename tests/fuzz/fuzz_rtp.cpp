// Any datagram given to the RTP parser and, when accepted, to a jitter buffer
// under every codec (decoding and concealment as it plays) and to the
// comfort-noise reader; the buffer is then drained.

#include <cstddef>
#include <cstdint>

#include "media/CComfortNoise.h"
#include "media/CKivJitterBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CAudioCodecLib codecs;
    static CKivJitterBuffer jitter(codecs);
    CKivRtpPacket packet;
    if (!packet.Parse(data, static_cast<int>(size))) return 0;
    packet.codec = kivaudio::CodecOfPayload(packet.PayloadType());
    if (packet.codec < 0) packet.codec = packet.PayloadType() % kivaudio::kCodecCount;
    static CComfortNoise comfort;
    if (packet.PayloadType() == CComfortNoise::kPayloadType) {
        comfort.Received(packet.Payload(), packet.PayloadLength(), packet.Timestamp());
        jitter.NoteWithoutAudio(packet.Sequence());
    } else {
        jitter.Insert(packet);
    }
    unsigned char frame[CKivJitterBuffer::kFrameBytes];
    for (int i = 0; i < 4; ++i) {
        CAudioFrame audio{};
        comfort.Play(jitter.ReadFrame(frame), jitter.PlayedTimestamp(), audio);
    }
    if (jitter.Queued() > 2000) __builtin_trap();  // the flood limit must hold
    return 0;
}
