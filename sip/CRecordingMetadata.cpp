#include "sip/CRecordingMetadata.h"

#include <atomic>
#include <random>

#include "runtime/KivSystem.h"
#include "runtime/KivThreadRandom.h"

namespace {
// 0 means not yet seeded; NextCounter relies on that.
std::atomic<uint32_t> g_idCounter{0};

uint32_t Random() {
    std::mt19937& generator = kivsys::ThreadRandom();
    return static_cast<uint32_t>(generator());
}

uint32_t NextCounter() {
    uint32_t expected = 0;
    // Setting the lowest bit keeps the seed from being 0, which would look unseeded again. A
    // random 4000 becomes 4001, and the calls then return 4001, 4002 and so on, even with several
    // threads.
    g_idCounter.compare_exchange_strong(expected, Random() | 1u);  // set once, while still 0
    return g_idCounter.fetch_add(1);
}

CKivString NewId() {
    CKivString id;
    // Unsigned: a minus sign has no place in the base64 ids and token labels a server reads.
    id.Format("%u%x%x%x==", NextCounter(), static_cast<uint32_t>(kivsys::MonotonicMs()), Random(),
              static_cast<uint32_t>(kivsys::EpochSeconds()));
    return id;
}

CKivString NewLabel() {
    CKivString label;
    label.Format("%u", NextCounter());
    return label;
}

CKivString Escape(const CKivString& text) {
    CKivString out(text);
    // The ampersand has to go first: replaced later, it would also change the entities made by the
    // other steps, turning "&lt;" into "&amp;lt;".
    out.Replace("&", "&amp;");
    out.Replace("<", "&lt;");
    out.Replace(">", "&gt;");
    out.Replace("\"", "&quot;");
    out.Replace("'", "&apos;");
    return out;
}
}  // namespace

// A custom text is inserted as it stands and for both participants alike, so it must already be
// well-formed XML; callingParty matters only for the standard element.
CKivString CRecordingMetadata::Extension(bool callingParty) const {
    if (!m_customExtension.IsEmpty()) return m_customExtension;
    CKivString text;
    text.Format("<extensiondata xmlns:apkt=\"%s\"><apkt:callingParty>%s</apkt:callingParty></extensiondata>",
                m_namespace.IsEmpty() ? kExtensionNamespace : Escape(m_namespace).GetBuffer(), callingParty ? "true" : "false");
    return text;
}

// Clears body first, so it stays empty if the SDP cannot be built. The identifiers have been
// replaced by then all the same.
bool CRecordingMetadata::Build(CPacketBuildSDP& sdp, const CRecordingRequest& request, CKivString& body) {
    body = "";
    m_sessionId = NewId();
    m_participant1 = NewId();
    m_stream1 = NewId();
    m_participant2 = NewId();
    m_stream2 = NewId();
    m_label1 = NewLabel();
    m_label2 = NewLabel();

    // A copy, because the request is constant while labels and ports are set here. A firstPort of
    // 40000 gives 40000 for stream 1 and 40001 for stream 2.
    CSdpRecordingOffer offer = request.sdp;
    offer.label1 = m_label1;
    offer.label2 = m_label2;
    offer.port1 = request.firstPort;
    offer.port2 = request.firstPort + 1;
    CKivString description;
    if (!sdp.BuildRecordingOffer(offer, description)) return false;

    char stamp[32] = {};
    kivsys::LocalTimeText(stamp, sizeof stamp);
    CKivString xml;
    xml.Format("<?xml version='1.0' encoding='UTF-8'?><recording xmlns='urn:ietf:params:xml:ns:recording'>"
               "<datamode>complete</datamode><session id=\"%s\"><associate-time>%s</associate-time></session>",
               m_sessionId.GetBuffer(), stamp);
    const CRecordingParty* parties[2] = {&request.caller, &request.callee};
    const CKivString* participants[2] = {&m_participant1, &m_participant2};
    const CKivString* streams[2] = {&m_stream1, &m_stream2};
    // Stream 1 is our side's voice, while participant 1 is the caller. When the call came in,
    // callerIsLocal is false and the caller therefore sends stream 2.
    const CKivString* sends[2] = {request.callerIsLocal ? &m_stream1 : &m_stream2,
                                  request.callerIsLocal ? &m_stream2 : &m_stream1};
    const CKivString* labels[2] = {&m_label1, &m_label2};
    for (int i = 0; i < 2; ++i) {
        CKivString part;
        part.Format("<participant id=\"%s\" session=\"%s\"><nameID aor=\"%s\"><name>%s</name></nameID>"
                    "<send>%s</send><associate-time>%s</associate-time>%s</participant>",
                    participants[i]->GetBuffer(), m_sessionId.GetBuffer(),
                    Escape(parties[i]->addressOfRecord).GetBuffer(), Escape(parties[i]->displayName).GetBuffer(),
                    sends[i]->GetBuffer(), stamp, Extension(i == 0).GetBuffer());
        xml.Append(part);
    }
    for (int i = 0; i < 2; ++i) {
        CKivString stream;
        stream.Format("<stream id=\"%s\" session=\"%s\"><label>%s</label><mode>separate</mode>"
                      "<associate-time>%s</associate-time></stream>",
                      streams[i]->GetBuffer(), m_sessionId.GetBuffer(), labels[i]->GetBuffer(), stamp);
        xml.Append(stream);
    }
    xml.Append("</recording>");
    // The boundary must be the one named in kContentType. Each delimiter adds two dashes in front,
    // and the last one two more at the end to close the body.
    body = "--unique-boundary-1\r\nContent-Type: application/sdp\r\n\r\n" + description + "\r\n" +
           "--unique-boundary-1\r\nContent-Type: application/rs-metadata+xml\r\n"
           "Content-Disposition: recording-session\r\n\r\n" +
           xml + "\r\n--unique-boundary-1--\r\n";
    return true;
}
