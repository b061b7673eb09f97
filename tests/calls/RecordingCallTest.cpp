// Calls to a session recording server (RFC 7866) about a call on a user line,
// with the fake peer playing both the far end and the recording server.

#include <libxml/tree.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "CallFixture.h"
#include "media/CKivCryptoMedia.h"
#include "media/CKivLibSRTP.h"
#include "media/RtpSink.h"
#include "sip/CLinePoolSIP.h"
#include "sip/KivXml.h"

namespace {
// Both the default target of DialRecorder and the exact Request-URI the first test expects in the
// INVITE, so the two cannot drift apart.
const char* kRecorder = "sip:srs@127.0.0.1";

// The body of a message as it came.
std::string Body(const std::string& message) {
    // The first empty line ends the SIP headers; the 4 skips its CRLFCRLF. Empty lines inside a
    // multipart body come later and stay in the result. A message without one gives an empty
    // string.
    size_t blank = message.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : message.substr(blank + 4);
}

// The parts of a multipart/mixed body by their Content-Type.
std::map<std::string, std::string> Parts(const std::string& body, const std::string& boundary) {
    // Keyed by type, so two parts of the same type would collapse into one entry. A test that
    // finds two entries therefore knows that both types are there.
    std::map<std::string, std::string> parts;
    std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        size_t start = at + delimiter.size();
        // A delimiter followed by two more dashes closes the multipart body. A body cut off before
        // its next delimiter ends the loop as well, and its unfinished part is left out.
        if (body.compare(start, 2, "--") == 0) break;
        size_t next = body.find("\r\n" + delimiter, start);
        if (next == std::string::npos) break;
        // The 2 steps over the CRLF that ends the delimiter line. The CRLF in front of the next
        // delimiter belongs to that delimiter, so it is not part of the content.
        std::string part = body.substr(start + 2, next - start - 2);
        size_t blank = part.find("\r\n\r\n");
        std::string headers = part.substr(0, blank);
        size_t type = headers.find("Content-Type: ");
        // A part without an empty line or without a Content-Type is skipped, not stored under an
        // empty key. The 14 used below is the length of "Content-Type: ".
        if (blank != std::string::npos && type != std::string::npos) {
            size_t end = headers.find("\r\n", type);
            parts[headers.substr(type + 14, end == std::string::npos ? std::string::npos : end - type - 14)] =
                part.substr(blank + 4);
        }
        // Moves past the CRLF only, so that the position is again on the dashes of a delimiter, as
        // the checks at the top of the loop expect.
        at = next + 2;
    }
    return parts;
}

// Collects what follows each occurrence of the prefix up to the end of its line: "m=audio 4000
// RTP/AVP 0" with "m=audio " yields "4000 RTP/AVP 0". The prefix may stand in mid-line, as
// "RTP/SAVP" does. A bare attribute such as "a=sendonly" yields empty strings, whose number is
// what the tests look at.
std::vector<std::string> SdpValues(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> values;
    for (size_t at = sdp.find(prefix); at != std::string::npos; at = sdp.find(prefix, at + 1))
        values.push_back(sdp.substr(at + prefix.size(), sdp.find("\r\n", at) - at - prefix.size()));
    return values;
}

// A missing attribute and an empty one both read as "". libxml2 hands out an allocated copy, so
// the text is copied into the string before that memory is freed.
std::string Attribute(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// Looks at direct children only and returns the first match; "" means no such child or an empty
// one.
std::string ChildText(const xmlNode* node, const char* name) {
    for (const xmlNode* c = node->children; c; c = c->next)
        if (kivsip::IsElement(c, name)) {
            xmlChar* value = xmlNodeGetContent(c);
            std::string text = value ? reinterpret_cast<const char*>(value) : "";
            xmlFree(value);
            return text;
        }
    return "";
}

// What a recording metadata document says: participants (aor, name, stream sent) and stream labels.
struct Metadata {
    // Stays false unless the text is XML with a root of the right name and namespace, so a test
    // can tell an unusable document from one without participants.
    bool parsed = false;
    std::string sessionId;
    struct Participant {
        // `send` holds a stream id, not a label. Looking it up in labelOfStream gives the label
        // that the SDP carries as a=label, which ties a participant to an m= line.
        std::string aor, name, send, session;
        std::string callingParty;
    };
    std::vector<Participant> participants;
    std::map<std::string, std::string> labelOfStream;
};

// Participants keep their document order, which the tests rely on: index 0 is expected to be the
// calling party. Stream labels are gathered in the same pass, so streams may come before or after
// the participants that name them.
Metadata ReadMetadata(const std::string& xml) {
    Metadata m;
    kivsip::XmlDocument doc = kivsip::ReadXmlDocument(xml.data(), xml.size(), 1 << 16);
    if (!doc) return m;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // The namespace is compared as well as the name; a "recording" root without a namespace, or
    // with another one, is returned as not parsed.
    if (!kivsip::IsElement(root, "recording") || !root->ns ||
        std::string(reinterpret_cast<const char*>(root->ns->href)) != "urn:ietf:params:xml:ns:recording")
        return m;
    m.parsed = true;
    for (xmlNode* n = root->children; n; n = n->next) {
        if (kivsip::IsElement(n, "session")) m.sessionId = Attribute(n, "id");
        if (kivsip::IsElement(n, "stream")) m.labelOfStream[Attribute(n, "id")] = ChildText(n, "label");
        if (!kivsip::IsElement(n, "participant")) continue;
        Metadata::Participant p;
        p.session = Attribute(n, "session");
        p.send = ChildText(n, "send");
        for (xmlNode* c = n->children; c; c = c->next) {
            if (kivsip::IsElement(c, "nameID")) {
                p.aor = Attribute(c, "aor");
                p.name = ChildText(c, "name");
            }
            if (kivsip::IsElement(c, "extensiondata")) p.callingParty = ChildText(c, "callingParty");
        }
        m.participants.push_back(p);
    }
    return m;
}

// A recording server's answer: two audio streams to the sinks' ports (0: declined).
std::string ServerSdp(int port1, int port2, const std::string& media = "0") {
    std::string sdp = "v=0\r\no=srs 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    for (int port : {port1, port2})
        sdp += "m=audio " + std::to_string(port) + " RTP/AVP " + media + "\r\na=recvonly\r\n";
    return sdp;
}

// An RTP datagram of 20 ms PCMU carrying the byte `fill`.
std::vector<unsigned char> PcmuPacket(uint16_t sequence, unsigned char fill) {
    std::vector<unsigned char> p(12 + 160, fill);
    // RTP version 2 without padding, extension or contributing sources; the next byte is payload
    // type 0 with the marker bit clear.
    p[0] = 0x80;
    p[1] = 0;
    p[2] = static_cast<unsigned char>(sequence >> 8);
    p[3] = static_cast<unsigned char>(sequence);
    for (int i = 4; i < 8; ++i) p[i] = 0;
    p[6] = static_cast<unsigned char>(sequence >> 8);
    p[7] = static_cast<unsigned char>(sequence * 160);
    p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
    return p;
}
}  // namespace

// One peer object speaks SIP for both the far end and the recording server, so tests tell the two
// dialogs apart by Call-ID. Media is separate: farEnd sends and receives for the user's call,
// stream1 and stream2 stand for the server's ports.
class RecordingCall : public CallFixture {
protected:
    bool DialRecorder(int line = 0, const char* account = "alice", const char* uri = kRecorder) {
        return OnCore([&] { return Core().DialCallToREC(account, line, uri); });
    }
    int UserPort(int line = 0) { return OnCore([&] { return Core().Media().Main().Line(line)->LocalAudioPort(); }); }
    // The leg has a media line of its own, found from the user line's number. A line that does not
    // exist counts as closed, so this also works before a first leg and after a refused dial.
    bool RecordingLineOpen(int line = 0) {
        return OnCore([&] {
            CLine* media = Core().Media().Main().Line(CLinePoolSIP::RecordingLine(line));
            return media && media->IsMediaOpen();
        });
    }
    // Sends `count` PCMU packets to the user line from the far end's media socket.
    void PeerSpeaks(int count, unsigned char fill) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(UserPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            std::vector<unsigned char> p = PcmuPacket(static_cast<uint16_t>(100 + i), fill);
            sendto(farEnd.fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    // The far end's call, answered with its media on farEnd.
    CSIPPacket UserCall() { return Connected(0, PeerSdp("127.0.0.1", "0 101", "", farEnd.port)); }

    RtpSink farEnd;            // the far end of the recorded call
    RtpSink stream1, stream2;  // the recording server's two streams
};

TEST_F(RecordingCall, InviteDescribesTheCallAndBothSidesReachTheirStreams) {
    CSIPPacket userInvite = UserCall();
    ASSERT_TRUE(DialRecorder());
    CSIPPacket invite = Expect("INVITE");
    const CSIPMessage& m = invite.Msg();
    // The leg is a dialog of its own, not a re-INVITE of the user's call.
    EXPECT_NE(std::string(m.callId), std::string(userInvite.Msg().callId));
    EXPECT_EQ(std::string(m.requestUri), kRecorder);
    EXPECT_NE(std::string(m.require).find("siprec"), std::string::npos);
    EXPECT_TRUE(m.sessionExpires.IsEmpty()) << "no session timer on a leg that only sends";
    EXPECT_NE(peer.lastText.find(";+sip.src"), std::string::npos) << "Contact marks a recording client";
    EXPECT_EQ(std::string(m.contentType), "multipart/mixed; boundary=unique-boundary-1");

    // lastText is the raw text of the latest message, so the body has to be taken out before the
    // peer receives anything else.
    auto parts = Parts(Body(peer.lastText), "unique-boundary-1");
    ASSERT_EQ(parts.size(), 2u);
    const std::string& sdp = parts["application/sdp"];
    EXPECT_EQ(SdpValues(sdp, "m=audio ").size(), 2u);
    EXPECT_EQ(SdpValues(sdp, "a=sendonly").size(), 2u);
    std::vector<std::string> labels = SdpValues(sdp, "a=label:");
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_NE(labels[0], labels[1]);

    Metadata meta = ReadMetadata(parts["application/rs-metadata+xml"]);
    ASSERT_TRUE(meta.parsed) << parts["application/rs-metadata+xml"];
    ASSERT_EQ(meta.participants.size(), 2u);
    // We called bob: we are the calling party and send the first stream.
    EXPECT_EQ(meta.participants[0].aor, "sip:100@127.0.0.1");
    EXPECT_EQ(meta.participants[0].name, "Alice");
    EXPECT_EQ(meta.participants[0].callingParty, "true");
    EXPECT_EQ(meta.participants[1].aor, "sip:bob@127.0.0.1");
    EXPECT_EQ(meta.participants[1].callingParty, "false");
    for (int i = 0; i < 2; ++i) {
        // Follows the whole chain for each participant: its send id, that stream's label in the
        // metadata, then the label of the m= line at the same position. It holds by index here
        // because we placed the call.
        EXPECT_EQ(meta.participants[i].session, meta.sessionId);
        EXPECT_EQ(meta.labelOfStream[meta.participants[i].send], labels[i]) << "participant " << i << "'s stream";
    }

    // Taken before the answer, because the user's call has already raised this event; only one
    // more than this count shows that the leg connected.
    int connected = spy.Count(kivevt::kConnectedCall);
    peer.Respond(invite, 200, "OK", "Contact: <sip:srs@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n",
                 ServerSdp(stream1.port, stream2.port));
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall, connected + 1));
    EXPECT_EQ(spy.LastRecord(kivevt::kConnectedCall)->line, 0) << "the leg reports for the user line";

    // What we send goes to stream 1; the far end's packets go to stream 2 unchanged.
    std::vector<unsigned char> sent;
    // Moves the clock in 20 ms steps, one packet time each, and stops at the first packet; ten
    // silent rounds leave `sent` empty and fail the test below.
    for (int i = 0; i < 10 && sent.empty(); ++i) {
        Advance(20);
        sent = stream1.Next(100);
    }
    ASSERT_FALSE(sent.empty()) << "our side reached its stream";
    // Masks off the marker bit, leaving payload type 0, the PCMU the server answered with.
    EXPECT_EQ(sent[1] & 0x7f, 0);
    PeerSpeaks(1, 0x5a);
    std::vector<unsigned char> relayed = stream2.Next(1000);
    // The comparison covers the header too, so sequence number, timestamp and source id must also
    // come through unaltered.
    EXPECT_EQ(relayed, PcmuPacket(100, 0x5a)) << "same codec: relayed byte for byte";

    // The far end hangs up: the recording leg ends with its own BYE.
    peer.SendRequest(EnginePort(), "BYE", std::string(userInvite.Msg().callId),
                     "", "", 2, std::string(userInvite.Msg().fromTag));
    ExpectStatus(200);
    CSIPPacket bye = Expect("BYE");
    EXPECT_EQ(std::string(bye.Msg().callId), std::string(m.callId));
    peer.Respond(bye, 200, "OK");
    EXPECT_TRUE(Eventually([&] { return !RecordingLineOpen(); }));
    // Empties the socket first; a packet relayed before the hangup would otherwise be taken for
    // one forwarded after it.
    while (!stream2.Next(50).empty()) {}
    PeerSpeaks(3, 0x11);
    EXPECT_TRUE(stream2.Next(300).empty()) << "nothing forwarded after the call";
}

// However the server fails, the user's call goes on and nothing stays relayed.
TEST_F(RecordingCall, ServerThatRefusesHangsUpOrAnswersUselesslyLeavesTheCallAlone) {
    struct Case {
        const char* name;
        int code;         // the server's final answer
        int port2;        // 0: second stream declined; -1: the sink's port
        const char* media;
        bool hangsUp;     // the server sends BYE after answering
        bool recording;   // whether a stream is relayed while the leg lasts
        int failure;      // status of the failure reported for the user line, 0: none
    };
    // An answer of 200 can still be a failure: with payload type 15, which was not offered, the
    // leg is reported as 488. With one stream declined the leg stays up and no failure is
    // reported.
    const Case cases[] = {
        {"refused 488", 488, -1, "0", false, false, 488},
        {"forbidden", 403, -1, "0", false, false, 403},
        {"a codec we did not offer", 200, -1, "15", false, false, 488},
        {"one stream declined", 200, 0, "0", false, true, 0},
        {"hangs up first", 200, -1, "0", true, true, 0},
    };
    // A single user call serves all the cases, so each one also shows that the call survived the
    // server failures before it.
    CSIPPacket userInvite = UserCall();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Events add up over the loop, so each case waits for one more than the count at its own
        // start.
        int failures = spy.Count(kivevt::kDialCallFailed);
        ASSERT_TRUE(DialRecorder()) << LastError();
        CSIPPacket invite = Expect("INVITE");
        std::string contact = "Contact: <sip:srs@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n";
        if (c.code != 200) {
            peer.Respond(invite, c.code, "No");
            Expect("ACK");
        } else {
            peer.Respond(invite, 200, "OK", contact,
                         ServerSdp(stream1.port, c.port2 < 0 ? stream2.port : c.port2, c.media));
            Expect("ACK");
        }
        if (c.failure) {
            ASSERT_TRUE(WaitFor(kivevt::kDialCallFailed, failures + 1));
            EXPECT_EQ(spy.LastRecord(kivevt::kDialCallFailed)->line, 0);
            EXPECT_EQ(spy.Last(kivevt::kDialCallFailed).value0, c.failure);
            // The 200 and its ACK have already set up a dialog, so it takes a BYE to end it. A
            // refusal such as 403 sets up none and no BYE is awaited.
            if (c.code == 200) {
                CSIPPacket bye = Expect("BYE");  // the session it made is ended at once
                peer.Respond(bye, 200, "OK");
            }
        }
        while (!stream2.Next(30).empty()) {}
        PeerSpeaks(1, 0x22);
        // The far end's packet travels on the second stream only. "one stream declined" has
        // recording true but port2 0, so silence is expected there; "hangs up first" has a real
        // port and is still up at this point, so the packet must arrive.
        EXPECT_EQ(stream2.Next(300).empty(), !c.recording || c.port2 == 0);
        if (c.hangsUp) {
            peer.SendRequest(EnginePort(), "BYE", std::string(invite.Msg().callId), "", "", 5,
                             std::string(invite.Msg().fromTag));
            ExpectStatus(200);
        }
        if (c.recording && !c.hangsUp) {
            // The application ends the recording only by ending the call: here
            // the next case needs the leg gone, so the server hangs up.
            peer.SendRequest(EnginePort(), "BYE", std::string(invite.Msg().callId), "", "", 5,
                             std::string(invite.Msg().fromTag));
            ExpectStatus(200);
        }
        // Has to hold before the next round, since a user line takes one recording leg at a time
        // and the next dial would be refused.
        ASSERT_TRUE(Eventually([&] { return !RecordingLineOpen(); }));
        while (!stream2.Next(30).empty()) {}
        PeerSpeaks(1, 0x33);
        EXPECT_TRUE(stream2.Next(200).empty()) << "nothing relayed to a dead leg";
        EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); })) << "the user's call goes on";
        // Discards SIP messages left over from this case, so that the next case's Expect does not
        // meet them.
        peer.Drain(50);
    }
}

TEST_F(RecordingCall, SilentServerFailsAfterTheInviteTimesOut) {
    UserCall();
    ASSERT_TRUE(DialRecorder());
    Expect("INVITE");
    // Just past the 32 seconds (64 times the 500 ms T1) after which RFC 3261 gives up on an
    // unanswered INVITE over UDP. No response came, yet the failure is reported with status 408.
    Seconds(33);
    ASSERT_TRUE(WaitFor(kivevt::kDialCallFailed));
    EXPECT_EQ(spy.Last(kivevt::kDialCallFailed).value0, 408);
    EXPECT_EQ(spy.LastRecord(kivevt::kDialCallFailed)->line, 0);
    EXPECT_TRUE(Eventually([&] { return !RecordingLineOpen(); }));
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
    // The unanswered INVITE was sent repeatedly over UDP; the copies are cleared away before the
    // new attempt.
    peer.Drain(50);
    EXPECT_TRUE(DialRecorder()) << "a new leg may start";
}

TEST_F(RecordingCall, RequestsThatCannotStartALeg) {
    // Has to run before UserCall, as it is the missing call that is tested. The cases after it
    // have a connected call, so their errors come from the account or the URI alone.
    EXPECT_FALSE(DialRecorder());
    EXPECT_EQ(LastError(), 34) << "no call on the line";
    EXPECT_FALSE(DialRecorder(CLinePoolSIP::kLastLine + 1));
    EXPECT_EQ(LastError(), 29);
    UserCall();
    EXPECT_FALSE(DialRecorder(0, "nobody"));
    EXPECT_EQ(LastError(), 48);
    for (const char* uri : {"", "sip:", "sip:@"}) {
        EXPECT_FALSE(DialRecorder(0, "alice", uri)) << uri;
        EXPECT_EQ(LastError(), 22) << uri;
        // A refused dial must not leave the leg's media line open, or a failed attempt would hold
        // on to it.
        EXPECT_FALSE(RecordingLineOpen()) << uri;
    }
    // The metadata namespace becomes an attribute value: markup is refused.
    EXPECT_FALSE(OnCore([&] { return Core().SetRecordingNamespace("urn:x\"/><evil"); }));
    EXPECT_EQ(LastError(), 33);
    // Set before dialling, because the namespace is written into the metadata that the INVITE
    // carries.
    EXPECT_TRUE(OnCore([&] { return Core().SetRecordingNamespace("urn:example:rec-ext"); }));
    ASSERT_TRUE(DialRecorder());
    Expect("INVITE");
    EXPECT_NE(Body(peer.lastText).find("xmlns:apkt=\"urn:example:rec-ext\""), std::string::npos);
    // The first INVITE is still unanswered here, so a leg occupies the line from the moment it is
    // dialled, not only once connected.
    EXPECT_FALSE(DialRecorder());
    EXPECT_EQ(LastError(), 30) << "one leg at a time";
}

// With SRTP on, both streams are offered as RTP/SAVP with our key, and what
// reaches the server, relayed or our own, is protected under that key.
TEST_F(RecordingCall, SrtpLegProtectsBothStreamsWithItsOwnKey) {
    UserCall();  // plain RTP with the far end
    // Switched on after the user's call is up, so that call stays plain RTP and only the leg is
    // protected. The relay then has to protect packets that arrive in the clear.
    OnCore([&] {
        Core().CryptoTemplate().localSrtp = 1;
        return true;
    });
    ASSERT_TRUE(DialRecorder());
    CSIPPacket invite = Expect("INVITE");
    std::string sdp = Parts(Body(peer.lastText), "unique-boundary-1")["application/sdp"];
    EXPECT_EQ(SdpValues(sdp, "RTP/SAVP").size(), 2u) << sdp;
    std::vector<std::string> crypto = SdpValues(sdp, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:");
    ASSERT_EQ(crypto.size(), 2u) << sdp;
    // Keeps the key text up to the first '|', where optional key parameters would start; without
    // one the whole value is taken. The first stream's key is used to read both streams, so the
    // test also requires that they share it.
    std::string ourKey = crypto[0].substr(0, crypto[0].find('|'));
    CKivString serverKey = kivcrypto::NewKeyText();
    std::string answer = "v=0\r\no=srs 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    for (int port : {stream1.port, stream2.port})
        answer += "m=audio " + std::to_string(port) + " RTP/SAVP 0\r\na=recvonly\r\n"
                  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(serverKey.GetBuffer()) + "\r\n";
    int connected = spy.Count(kivevt::kConnectedCall);
    peer.Respond(invite, 200, "OK", "Contact: <sip:srs@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n", answer);
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall, connected + 1));

    CKivLibSRTP server;  // reads what is protected under our key
    // Set up from the server's side: its own key first, then ours, under which the packets it
    // receives are protected.
    ASSERT_TRUE(server.SetKeys(serverKey, ourKey.c_str()));
    std::vector<unsigned char> sent;
    for (int i = 0; i < 10 && sent.empty(); ++i) {
        Advance(20);
        sent = stream1.Next(100);
    }
    ASSERT_FALSE(sent.empty());
    // Works in place: on success the vector holds the plain RTP packet. That is why the relayed
    // packet is compared twice below, once before this step and once after it.
    EXPECT_TRUE(server.Unprotect(sent)) << "our side, protected";
    PeerSpeaks(1, 0x5a);
    std::vector<unsigned char> relayed = stream2.Next(1000);
    ASSERT_FALSE(relayed.empty());
    EXPECT_NE(relayed, PcmuPacket(100, 0x5a)) << "not in the clear";
    ASSERT_TRUE(server.Unprotect(relayed));
    EXPECT_EQ(relayed, PcmuPacket(100, 0x5a)) << "the far end's packet, protected on the way";
}

// On a call we answered, the far end is the calling party; what it says is on the second stream.
TEST_F(RecordingCall, AnsweredCallsNameTheFarEndAsTheCallingParty) {
    // Here the engine is the called party, which separates two orders that coincide in a call we
    // placed: participants list the caller first, while streams always start with what we send.
    AnsweredCall("answered-1", 0);
    ASSERT_TRUE(DialRecorder());
    Expect("INVITE");
    auto parts = Parts(Body(peer.lastText), "unique-boundary-1");
    std::vector<std::string> labels = SdpValues(parts["application/sdp"], "a=label:");
    ASSERT_EQ(labels.size(), 2u);
    Metadata meta = ReadMetadata(parts["application/rs-metadata+xml"]);
    ASSERT_EQ(meta.participants.size(), 2u);
    EXPECT_EQ(meta.participants[0].aor, "sip:peer@127.0.0.1");
    EXPECT_EQ(meta.participants[0].callingParty, "true");
    EXPECT_EQ(meta.participants[1].aor, "sip:100@127.0.0.1");
    EXPECT_EQ(meta.participants[1].callingParty, "false");
    // The first stream carries what we send: ours, the called party's.
    EXPECT_EQ(meta.labelOfStream[meta.participants[1].send], labels[0]);
    // The crossing made explicit: participant 0, the far end, maps to the second label, and
    // participant 1, our side, to the first. Pairing participants and streams by index would be
    // wrong for answered calls.
    EXPECT_EQ(meta.labelOfStream[meta.participants[0].send], labels[1]);
}
