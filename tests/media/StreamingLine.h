#pragma once
// A media root with line 1 streaming µ-law to a loopback sink, driven tick by
// tick on a framework thread with a 1 kHz microphone tone.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "RtpSink.h"
#include "media/CKivMainRTP.h"
#include "support/NetTestSupport.h"

inline CAudioFrame Tone1k(int tick) {
    CAudioFrame f{};
    for (int i = 0; i < 80; ++i)
        f[static_cast<size_t>(i)] = static_cast<short>(6000 * std::sin(2 * M_PI * 1000 * (tick * 80 + i) / 8000.0));
    return f;
}

template <typename Root = CKivLibRTP>
struct StreamingLineOf {
    StreamingLineOf() {
        owner.Invoke([&] {
            ASSERT_TRUE(root.Main().InitializeMedia());
            ASSERT_TRUE(root.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
            root.Main().Line(1)->StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", sink.port, true, true, "", ""});
            linePort = root.Main().Line(1)->LocalAudioPort();
        });
    }
    ~StreamingLineOf() {
        owner.Invoke([&] { root.Main().UnInitializeMedia(); });
    }
    // Runs ticks; the left speaker channel of each is kept in `heard`.
    void Ticks(int count) {
        short stereo[160];
        owner.Invoke([&] {
            for (int t = 0; t < count; ++t, ++tick) {
                root.Main().DeviceTick(micOn ? Tone1k(tick) : CAudioFrame{}, stereo);
                for (int i = 0; i < 80; ++i) heard.push_back(stereo[2 * i]);
            }
        });
    }
    std::vector<std::vector<unsigned char>> Sent() {
        std::vector<std::vector<unsigned char>> packets;
        for (auto p = sink.NextRtp(200, linePort); !p.empty(); p = sink.NextRtp(200, linePort)) packets.push_back(std::move(p));
        return packets;
    }

    OwnerThread owner;
    Root root;
    RtpSink sink;
    int linePort = 0;  // where the line sends from
    int tick = 0;
    bool micOn = true;  // false: the microphone gives silence
    std::vector<short> heard;
};
using StreamingLine = StreamingLineOf<>;
