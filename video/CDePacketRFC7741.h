#pragma once
// RTP packets back into VP8 frames (RFC 7741). After any loss or reordering
// the frame in progress is abandoned and frames are dropped until the next
// keyframe, since a VP8 frame depends on the ones before it.
//
//   waiting-for-keyframe --keyframe start--> assembling --marker--> (frame out) assembling
//   assembling --gap, no marker--> skipping-rest-of-frame --marker--> after-loss
//   assembling --gap with marker--> after-loss --packet without marker--> waiting-for-keyframe

#include <cstddef>
#include <cstdint>
#include <vector>

struct CVp8Descriptor {
    bool start = false;   // S: the first packet of a partition
    int partition = 0;    // PID
    bool keyframe = false;  // a frame start whose VP8 header says key frame
    int headerBytes = 0;  // descriptor length: the VP8 data starts after it
};

namespace kivvp8 {
// The descriptor of a payload; false when the payload is shorter than the
// fields it announces (or carries no VP8 data).
bool ParseDescriptor(const unsigned char* payload, int length, CVp8Descriptor& out);
}  // namespace kivvp8

class CDePacketRFC7741 {
public:
    enum State { kWaitingForKeyframe, kAssembling, kSkippingRestOfFrame, kAfterLoss };
    // A frame larger than this is no picture of a call: it is dropped.
    static constexpr size_t kMaxFrameBytes = 4 * 1024 * 1024;

    void Reset();
    // One received packet's payload; true when it completed a frame, which is then in `frame`.
    bool Insert(uint16_t sequence, bool marker, const unsigned char* payload, int length,
                std::vector<unsigned char>& frame);
    State GetState() const { return m_state; }

private:
    State m_state = kWaitingForKeyframe;
    uint16_t m_expected = 0;
    std::vector<unsigned char> m_buffer;
};
