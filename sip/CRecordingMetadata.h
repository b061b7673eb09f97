#pragma once
// The two-part body of an INVITE to a session recording server: an SDP with
// one audio stream per call party and the recording metadata document
// (urn:ietf:params:xml:ns:recording). Every build makes new identifiers.

#include "runtime/CKivString.h"
#include "sip/CPacketBuildSDP.h"

struct CRecordingParty {
    CKivString displayName;
    CKivString addressOfRecord;
};

struct CRecordingRequest {
    CRecordingParty caller;  // the calling party
    CRecordingParty callee;
    // The first stream carries what our side says: the caller's when we
    // called, the callee's when we answered.
    bool callerIsLocal = true;
    CSdpRecordingOffer sdp;  // labels and ports are filled by the builder
    int firstPort = 0;       // streams use this port and the next
};

class CRecordingMetadata {
public:
    static constexpr const char* kContentType = "multipart/mixed; boundary=unique-boundary-1";
    // Namespace of the per-participant extension data that recording servers
    // behind session border controllers expect.
    static constexpr const char* kExtensionNamespace = "http://acmepacket.com/siprec/extensiondata";

    // Empty: kExtensionNamespace.
    void SetExtensionNamespace(const char* uri) { m_namespace = uri; }
    // Replaces the extension element of each participant (empty: the standard one).
    void SetCustomExtension(const char* text) { m_customExtension = text; }
    bool Build(CPacketBuildSDP& sdp, const CRecordingRequest& request, CKivString& body);

    const CKivString& SessionId() const { return m_sessionId; }
    const CKivString& Label(int i) const { return i == 0 ? m_label1 : m_label2; }

private:
    CKivString Extension(bool callingParty) const;

    CKivString m_sessionId, m_participant1, m_participant2, m_stream1, m_stream2, m_label1, m_label2;
    CKivString m_customExtension;
    CKivString m_namespace;
};
