#pragma once
// A looping tone the media root mixes into the speaker (the dial-ring and
// busy-ring players).

#include "media/CLine.h"

class CKivToneSource {
public:
    virtual ~CKivToneSource() = default;
    virtual bool IsPlaying() const = 0;
    // The next 10 ms of the tone; false when there is none to give.
    virtual bool NextFrame(CAudioFrame& frame) = 0;
};
