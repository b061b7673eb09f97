/*
 * Turns datagrams of a recorded line into datagrams for one of two streams. Forward copies a
 * packet already in the stream's first codec; otherwise it decodes into the stream's PCM queue and
 * encodes as many whole frames as have gathered. Configure must give a stream its codecs before
 * anything comes out.
 */
#include "media/CRecordingRelay.h"

#include "media/CKivRtpPacket.h"

void CRecordingRelay::Configure(int index, std::vector<Codec> codecs) {
    if (index < 0 || index > 1) return;
    Stream& s = m_streams[index];
    s.codecs = std::move(codecs);
    s.rtp.InitRTP();
    s.pcm.Reset(kQueueBytes);
    s.codecLib.ResetAll();
}

void CRecordingRelay::Forward(int direction, int codec, const unsigned char* datagram, int length,
                              std::vector<std::vector<unsigned char>>& out) {
    int index = StreamOf(direction);
    if (!m_active || index < 0 || !datagram || length <= 0) return;
    Stream& s = m_streams[index];
    if (s.codecs.empty()) return;
    const Codec target = s.codecs.front();
    if (codec == target.codec) {
        out.emplace_back(datagram, datagram + length);
        return;
    }
    CKivRtpPacket packet;
    if (!packet.Parse(datagram, length) || packet.PayloadLength() <= 0) return;
    short pcm[4096];
    int pcmBytes = 0;
    // Decode is given no buffer size, so the decoded size is checked against pcm first.
    if (s.codecLib.GetDecodedSize(codec, packet.PayloadLength()) > static_cast<int>(sizeof pcm) ||
        !s.codecLib.Decode(codec, packet.Payload(), packet.PayloadLength(), pcm, &pcmBytes) || pcmBytes <= 0)
        return;
    s.pcm.Write(pcm, static_cast<size_t>(pcmBytes));
    int frameBytes = s.codecLib.GetFramePCMBytes(target.codec);
    if (frameBytes <= 0 || frameBytes > static_cast<int>(sizeof pcm)) return;
    // Packet and frame sizes may differ. With 320-byte packets and 480-byte frames, the first
    // packet sends nothing, and the second sends one frame and leaves 160 bytes for the next call.
    while (s.pcm.HasAtLeast(static_cast<size_t>(frameBytes))) {
        s.pcm.Read(pcm, static_cast<size_t>(frameBytes));
        unsigned char encoded[sizeof pcm / 2];
        int encodedBytes = 0;
        // The frame has already left the queue, so a failed encoding drops it and the loop still
        // ends.
        if (!s.codecLib.Encode(target.codec, pcm, frameBytes, encoded, &encodedBytes) || encodedBytes <= 0) continue;
        out.emplace_back();
        s.rtp.Build(target.payloadType, encoded, encodedBytes, kivaudio::SamplesOf(target.codec, encodedBytes), out.back());
    }
}
