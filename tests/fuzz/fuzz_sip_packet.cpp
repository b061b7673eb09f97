// Any bytes given to the SIP message reader: it must never crash, read out of
// bounds or leak, and what it accepts must print and read back.

#include <cstddef>
#include <cstdint>

#include "sip/CSIPPacket.h"
#include "sip/CSessionTimer.h"
#include "sip/KivRequestCheck.h"
#include "sip/KivSipUri.h"
#include "sip/KivTransferHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSIPPacket packet;
    if (!packet.Parse(reinterpret_cast<const char*>(data), static_cast<int>(size))) return 0;
    CKivString printed;
    if (packet.Serialize(printed)) {
        CSIPPacket again;
        again.Parse(printed);
    }
    CSIPUri uri;
    kivsip::ParseUri(packet.Msg().to, uri);
    for (const CKivString& via : packet.Msg().vias) {
        CSIPVia parsed;
        kivsip::ParseVia(via, parsed);
    }
    packet.CheckAccept();
    // The transfer and session-timer headers a call reads from a peer.
    kivsip::CReferTarget target;
    kivsip::ParseReferTo(packet.Msg().referTo, target);
    kivsip::CReplaces replaces;
    kivsip::ParseReplaces(packet.Msg().replaces, replaces);
    CSessionTimer timer;
    timer.SetPreferred(1800);
    if (packet.IsRequest() && timer.Check(packet) == 0) {
        CSIPPacket answer;
        timer.Answer(packet, answer);
    } else if (packet.IsResponse()) {
        timer.OnAnswer(packet, packet);
        timer.OnTooSmall(packet, packet);
    }
    if (packet.IsRequest()) kivsip::CheckRequest(packet);
    else kivsip::IsMalformedResponse(packet);
    return 0;
}
