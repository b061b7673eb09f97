#pragma once
// The arguments of one event on its way to the application thread. The record
// owns copies of all its texts and data, so raisers may free theirs at once.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/CKivString.h"

// A heap object travelling with an event (a captured video frame).
struct CKivEventObject {
    virtual ~CKivEventObject() = default;
};

// A video picture on its way to the application; `inFlight` counts the
// pictures queued and not yet delivered, so a stalled application costs
// bounded memory.
struct CKivVideoFrameObject final : CKivEventObject {
    ~CKivVideoFrameObject() override {
        if (inFlight) --*inFlight;
    }
    std::shared_ptr<std::atomic<int>> inFlight;
    int device = 0;
    std::unique_ptr<unsigned char[]> data;
    int size = 0;
    int width = 0;
    int height = 0;
};

struct CKivEventRecord {
    explicit CKivEventRecord(int eventCode = 0) : code(eventCode) {}

    CKivString text[7];
    uint8_t flag = 0;
    int32_t value[5] = {0, 0, 0, 0, 0};
    int32_t code;
    int32_t line = -1;
    int64_t big[3] = {0, 0, 0};
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<CKivEventObject> object;
};

// Where the engine queues its events; safe to call from any thread.
class CKivEventSink {
public:
    virtual void Raise(std::unique_ptr<CKivEventRecord> record) = 0;
    // How long the oldest event not yet handled by the application has waited (ms).
    virtual uint64_t BacklogMs() { return 0; }

protected:
    ~CKivEventSink() = default;
};
