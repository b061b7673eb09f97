#pragma once
// The two streams of a recording line towards a recording server: what the
// recorded line sent goes out on stream 0, what it received on stream 1. A
// packet already in the stream's codec goes out as it came; any other is
// decoded into the stream's queue and sent again in the stream's codec,
// under the stream's own sequence numbers, timestamps and SSRC.

#include <vector>

#include "media/CAudioCodecLib.h"
#include "media/CKivByteQueue.h"
#include "media/CPacketRTP.h"

class CRecordingRelay {
public:
    struct Codec {
        int codec;
        int payloadType;
    };
    static constexpr size_t kQueueBytes = 5120;

    // The stream's negotiated codecs (the first one is used); new RTP numbers, an empty queue.
    void Configure(int index, std::vector<Codec> codecs);
    void SetActive(bool active) { m_active = active; }
    bool Active() const { return m_active; }

    // The stream a direction feeds: 1 for received (0), 0 for sent (1); -1 for neither.
    static int StreamOf(int direction) { return direction == 0 ? 1 : direction == 1 ? 0 : -1; }
    // Appends to `out` the datagrams to send on StreamOf(direction) for one
    // datagram of the recorded line carrying `codec`; nothing while inactive,
    // for a stream without a codec, or for a packet that does not decode.
    void Forward(int direction, int codec, const unsigned char* datagram, int length,
                 std::vector<std::vector<unsigned char>>& out);

private:
    struct Stream {
        std::vector<Codec> codecs;
        CPacketRTP rtp;
        CKivByteQueue pcm{kQueueBytes};
        CAudioCodecLib codecLib;
    };
    Stream m_streams[2];
    bool m_active = false;
};
