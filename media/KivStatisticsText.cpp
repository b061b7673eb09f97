/*
 * Formats call figures as name=value lines. StatisticsText and VideoStatisticsText both pass their
 * RTCP figures through Streams, which puts a prefix before each name, so audio and video share one
 * set of names. Line does the number formatting, and each public function then adds the lines that
 * only its own kind of stream has.
 */
#include "media/KivStatisticsText.h"

#include <cstdio>

namespace kivmedia {
namespace {
const char* CodecName(int codec) {
    switch (codec) {
    case kivaudio::kPcmu: return "PCMU";
    case kivaudio::kPcma: return "PCMA";
    case kivaudio::kGsm: return "GSM";
    case kivaudio::kIlbc: return "iLBC";
    case kivaudio::kG729: return "G729";
    case kivaudio::kG722: return "G722";
    case kivaudio::kOpus: return "opus";
    // An unknown codec still gets its line, with nothing after the equals sign.
    default: return "";
    }
}

void Line(std::string& out, const char* name, double value, int decimals) {
    char text[96];
    // The precision comes from the argument: 1.5 with two decimals prints as 1.50, and counters
    // use 0 to print as whole numbers.
    std::snprintf(text, sizeof text, "%s=%.*f\n", name, decimals, value);
    out += text;
}

void Streams(std::string& out, const char* prefix, const CRtcpFigures& f) {
    std::string p(prefix);
    auto line = [&](const char* name, double value, int decimals) { Line(out, (p + name).c_str(), value, decimals); };
    line("sent.packets", static_cast<double>(f.sentPackets), 0);
    line("sent.bytes", static_cast<double>(f.sentOctets), 0);
    line("received.packets", static_cast<double>(f.receivedPackets), 0);
    line("received.bytes", static_cast<double>(f.receivedOctets), 0);
    line("received.lost", static_cast<double>(f.lost), 0);
    line("received.loss", f.lossPercent, 2);
    line("received.fraction", f.fractionLost, 2);
    line("received.jitter", f.jitterMs, 1);
    line("peer.reported", f.peerReported ? 1 : 0, 0);
    line("peer.lost", static_cast<double>(f.peerLost), 0);
    line("peer.loss", f.peerLossPercent, 2);
    line("peer.fraction", f.peerFractionLost, 2);
    line("peer.jitter", f.peerJitterMs, 1);
    // A negative round trip prints as plain -1, whatever its value, while a measured 42.3 prints
    // as 42.3 and a zero as 0.0.
    line("rtt", f.roundTripMs < 0 ? -1 : f.roundTripMs, f.roundTripMs < 0 ? 0 : 1);
}
}  // namespace

std::string StatisticsText(const CLine::Statistics& s) {
    std::string out = std::string("codec=") + CodecName(s.codec) + "\n";
    Streams(out, "", s.rtcp);
    Line(out, "buffer.delay", s.bufferMs, 0);
    Line(out, "buffer.discarded", static_cast<double>(s.discarded), 0);
    Line(out, "concealed", static_cast<double>(s.concealed), 0);
    Line(out, "recovered", static_cast<double>(s.recovered), 0);
    Line(out, "delay", s.delayMs, 0);
    Line(out, "r", s.rFactor, 1);
    Line(out, "mos", s.mos, 2);
    // The ice line is left out when there is no text for it, so a reader of the output can't count
    // on its presence.
    if (!s.ice.empty()) out += "ice=" + s.ice + "\n";
    return out;
}

std::string VideoStatisticsText(const CRtcpFigures& video, int pictureLossSent, int keyframesAsked) {
    std::string out;
    Streams(out, "video.", video);
    Line(out, "video.pli.sent", pictureLossSent, 0);
    Line(out, "video.keyframes.asked", keyframesAsked, 0);
    return out;
}
}  // namespace kivmedia
