// Any datagram given to the RTCP reader and, when accepted, to a stream's
// RTCP session as the peer's report; the session then writes its own report,
// which must read back.

#include <cstddef>
#include <cstdint>

#include "media/CRtcpSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CRtcpSession session(8000, 64000);
    static uint64_t now = 1000;
    static bool started = false;
    if (!started) {
        session.SetCname("fuzz@127.0.0.1");
        session.SetLocalSsrc(0x1234);
        session.Start(now);
        started = true;
    }
    kivrtcp::LooksLikeRtcp(data, size);
    kivrtcp::Compound compound;
    if (!kivrtcp::Parse(data, size, compound)) return 0;
    now += 20;
    session.OnReceived(compound.senderSsrc, static_cast<uint16_t>(now / 20), static_cast<uint32_t>(now * 8), 160, now);
    session.OnRtcp(compound, now);
    session.TakeKeyframeRequest();
    CRtcpFigures figures = session.Figures();
    if (figures.roundTripMs < -1) __builtin_trap();
    std::vector<uint8_t> report = session.Report(now, compound.hasVoipMetrics ? &compound.voip : nullptr);
    kivrtcp::Compound back;
    if (!kivrtcp::Parse(report.data(), report.size(), back)) __builtin_trap();  // our own report must read
    return 0;
}
