// Offers the engine answers (RFC 3264): one answer line per offered line with
// the offer's payload numbers, media received under those numbers, and
// hostile offers refused instead of answered.

#include "CallFixture.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "media/CKivMainRTP.h"
#include "media/CKivCryptoMedia.h"
#include "media/CKivLibSRTP.h"
#include "media/RtpSink.h"
#include "runtime/KivErrorCodes.h"
#include "support/Dnsmasq.h"

namespace {
// The session-level start most offers below are built on. It has no c= and no t= line, so each
// offer adds its own: that lets a case leave the connection address out, or put it on the media
// line instead.
const std::string kSession = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";

// The m= lines of a description, in order.
std::vector<std::string> MediaLines(const std::string& sdp) {
    // The first match stands on the "m" itself, while later ones stand on the CRLF before it, so
    // start skips two characters only for those. Searching on from at + 1 keeps a line from being
    // found twice. If the last line has no CRLF, the length passed to substr runs past the end and
    // is cut to what is left.
    std::vector<std::string> lines;
    for (size_t at = sdp.find("m="); at != std::string::npos; at = sdp.find("\r\nm=", at + 1)) {
        size_t start = sdp.compare(at, 2, "m=") == 0 ? at : at + 2;
        lines.push_back(sdp.substr(start, sdp.find("\r\n", start) - start));
    }
    return lines;
}

// One RFC 4733 end packet for a digit, with the given payload type.
std::vector<unsigned char> EventPacket(int payloadType, int event, uint16_t sequence) {
    // The first 12 bytes are the RTP header: the sequence goes into bytes 2 and 3, high byte
    // first, so sequence 1 gives 0 and 1. Byte 7 is the low byte of the timestamp, which a caller
    // overwrites to keep two digits apart. The event code is byte 12, the first of the payload,
    // and the packet ends after 16 bytes.
    std::vector<unsigned char> p = {0x80, static_cast<unsigned char>(payloadType), static_cast<unsigned char>(sequence >> 8),
                                    static_cast<unsigned char>(sequence), 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78,
                                    static_cast<unsigned char>(event), 0x8a, 0x03, 0x20};
    return p;
}
}  // namespace

class CallOffer : public CallFixture {};

// The offer puts the stream the engine refuses ahead of the one it takes and gives PCMU the
// dynamic number 112 instead of its static 0. An answer that dropped the video line, changed the
// order or used the engine's own payload numbers would fail here.
TEST_F(CallOffer, AnswerMirrorsTheOfferAndMediaUsesItsNumbers) {
    RtpSink sink;
    std::string offer = kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=video 42000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"
                        "m=audio " + std::to_string(sink.port) + " RTP/AVP 112 126\r\na=rtpmap:112 PCMU/8000\r\n"
                        "a=rtpmap:126 telephone-event/8000\r\na=fmtp:126 0-15\r\n";
    CSIPPacket ringing = IncomingCall("mirror-1", offer);
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, "mirror-1", -2, -2); }));
    CSIPPacket ok = ExpectStatus(200);
    std::vector<std::string> lines = MediaLines(std::string(ok.Msg().body));
    ASSERT_EQ(lines.size(), 2u) << ok.Msg().body.GetBuffer();
    EXPECT_EQ(lines[0], "m=video 0 RTP/AVP 96") << "refused with port 0, in the offer's place";
    int port = OnCore([&] { return Core().Media().Main().Line(0)->LocalAudioPort(); });
    EXPECT_EQ(lines[1], "m=audio " + std::to_string(port) + " RTP/AVP 112 126") << "the offer's numbers";
    EXPECT_NE(std::string(ok.Msg().body).find("a=rtpmap:126 telephone-event/8000"), std::string::npos);
    // The To tag taken from the 180 puts the ACK into the dialog the engine made. kConnectedCall
    // is raised by this ACK, not by the 200, so the wait comes after it.
    peer.SendRequest(EnginePort(), "ACK", "mirror-1", "", "", 1, std::string(ringing.Msg().toTag));
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall));

    // A digit sent as telephone-event 126 from the peer's media address reaches
    // the application once; the same from a stranger's port is dropped.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int strangerPort = 0;
    int stranger = BindLoopback(SOCK_DGRAM, strangerPort);
    for (auto [fd, digit] : {std::pair{stranger, 3}, std::pair{sink.fd, 7}}) {
        for (uint16_t seq = 1; seq <= 3; ++seq) {
            std::vector<unsigned char> packet = EventPacket(126, digit, seq);
            packet[7] = static_cast<unsigned char>(digit);  // a timestamp of its own
            sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    close(stranger);
    ASSERT_TRUE(WaitFor(kivevt::kDigitDtmf));
    // One more core tick gives a second, wrong report the chance to show up before the count is
    // checked.
    Seconds(1);
    EXPECT_EQ(spy.Count(kivevt::kDigitDtmf), 1) << "the stranger's digit is not taken";
    EXPECT_EQ(spy.Last(kivevt::kDigitDtmf).text1, "7");

    // What we send uses the peer's numbers too.
    ASSERT_TRUE(OnCore([&] { return Core().DigitDTMF(0, "5", 1); }));
    // The mask removes the marker bit, so a first packet with 0xfe in byte 1 still counts as type
    // 126. The loop stops at the third packet or when none arrives, and a short list then fails
    // the comparison.
    std::vector<int> types;
    for (std::vector<unsigned char> p = sink.Next(); !p.empty() && types.size() < 3; p = sink.Next()) types.push_back(p[1] & 0x7f);
    EXPECT_EQ(types, (std::vector<int>{126, 126, 126}));
}

// Events ride the clock of the codec we send (RFC 4733 2.1): answering an
// Opus offer that has telephone-event/48000 takes that one, and a digit then
// counts 48 kHz ticks; a PCMU call keeps the 8 kHz events. Our own offer
// carries both when it offers Opus.
TEST_F(CallOffer, EventsFollowTheClockOfTheCodecSent) {
    // Both rows get an offer with the same two event payloads, 101 at 8 kHz and 102 at 48 kHz, so
    // only the chosen codec can decide between them. 100 ms is 0.1 * 48000 = 4800 ticks for Opus
    // and 0.1 * 8000 = 800 for PCMU.
    struct Case {
        const char* callId;
        const char* first;  // the codec the offer lists first
        int eventPayload;
        const char* rtpmap;
        unsigned durationOf100ms;
    } cases[] = {{"event-opus", "111", 102, "a=rtpmap:102 telephone-event/48000", 4800},
                 {"event-pcmu", "0", 101, "a=rtpmap:101 telephone-event/8000", 800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callId);
        RtpSink sink;
        // The selection outlives a case, so it is cleared first; otherwise the second case would
        // still have Opus selected. The lambda returns true because OnCore stores its result in a
        // variable, which a void lambda can't give it.
        OnCore([&] {
            Core().DeselectAllAudioCodecs();
            Core().SelectAudioCodec(std::string(c.first) == "0" ? kivaudio::kPcmu : kivaudio::kOpus);
            return true;
        });
        std::string offer = kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(sink.port) +
                            " RTP/AVP " + c.first + " 101 102\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:102 telephone-event/48000\r\n";
        CSIPPacket ringing = IncomingCall(c.callId, offer);
        ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, c.callId, -2, -2); }));
        CSIPPacket ok = ExpectStatus(200);
        std::string answer = ok.Msg().body.GetBuffer();
        EXPECT_NE(answer.find(c.rtpmap), std::string::npos) << answer;
        // The second search starts one past the first hit, so npos means exactly one event
        // payload. The check before it has already shown that there is at least one.
        EXPECT_EQ(answer.find("telephone-event", answer.find("telephone-event") + 1), std::string::npos)
            << "one event payload answered: " << answer;
        peer.SendRequest(EnginePort(), "ACK", c.callId, "", "", 1, std::string(ringing.Msg().toTag));
        ASSERT_TRUE(WaitFor(kivevt::kConnectedCall));
        ASSERT_TRUE(OnCore([&] { return Core().DigitDTMF(0, "5", 1); }));
        // The digit's last packets carry its whole duration: 100 ms of the stream's clock.
        unsigned duration = 0;
        std::vector<unsigned char> p = sink.Next();
        // Audio packets and events that have not ended are passed over until one has the end bit
        // in byte 13; its duration is in bytes 14 and 15, high byte first. The size test guards
        // those reads, and the limit of 200 packets ends the loop when audio keeps coming without
        // an end packet.
        for (int n = 0; n < 200 && !p.empty() && !duration; ++n, p = sink.Next(300))
            if ((p[1] & 0x7f) == c.eventPayload && p.size() >= 16 && (p[13] & 0x80)) duration = p[14] << 8 | p[15];
        // The two bounds tell the clocks apart: the Opus case takes 4800 to 9599 and the PCMU case
        // 800 to 1599. A digit counted in the other clock's ticks for the same 100 ms falls
        // outside either range.
        EXPECT_GE(duration, c.durationOf100ms);
        EXPECT_LT(duration, c.durationOf100ms * 2);
        ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
        Expect("BYE");
        // Our offer with the same single codec: 48 kHz events beside Opus only.
        ASSERT_TRUE(Dial(c.eventPayload == 102 ? 1 : 2)) << LastError();  // a line of its own per case
        CSIPPacket invite = Expect("INVITE");
        std::string ours = invite.Msg().body.GetBuffer();
        EXPECT_NE(ours.find("a=rtpmap:101 telephone-event/8000"), std::string::npos) << ours;
        // Compares two truth values, so it checks both ways: the 48 kHz events must be in the Opus
        // offer and must be missing from the PCMU one.
        EXPECT_EQ(ours.find("telephone-event/48000") != std::string::npos, c.eventPayload == 102) << ours;
        peer.Respond(invite, 486, "Busy Here");
        Expect("ACK");
    }
}

// Offers that cannot make a sound session are refused, never answered (RFC 3264 6).
TEST_F(CallOffer, HostileOffersAreRefusedWith488) {
    // The first column only labels a failure. The MKI case takes a freshly made key so that its
    // text is well formed and the part after the key is what gets the offer refused.
    struct Case {
        const char* what;
        std::string sdp;
    } cases[] = {
        {"no connection address", kSession + "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"},
        {"an invalid address", kSession + "c=IN IP4 999.1.2.3\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"},
        {"a name that is no host name", kSession + "c=IN IP4 media_server!\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"},
        {"a port above 65535", kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 70000 RTP/AVP 0\r\n"},
        {"only port 0", kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"},
        {"only unknown payload types",
         kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 98 99\r\na=rtpmap:98 AMR-WB/16000\r\n"},
        {"a key that does not decode",
         kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/SAVP 0\r\n"
                    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2hvcnQ=\r\n"},
        {"SRTP without a key", kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/SAVP 0\r\n"},
        {"a key with an MKI", kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/SAVP 0\r\n"
                                          "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kivcrypto::NewKeyText().GetBuffer()) + "|2^31|1:4\r\n"},
        {"only video", kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 40000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string callId = "hostile-" + std::to_string(++n);
        peer.SendRequest(EnginePort(), "INVITE", callId, "Content-Type: application/sdp\r\n", c.sdp);
        // ExpectStatus looks at the very next message, so this also shows that no 100 or 180 went
        // out before the refusal. The tag of this 488 is needed for the ACK, which ends the
        // transaction so that nothing is left to arrive in the following case.
        CSIPPacket refused = ExpectStatus(488);
        peer.SendRequest(EnginePort(), "ACK", callId, "", "", 1, std::string(refused.Msg().toTag));
        EXPECT_EQ(peer.Drain(50), 0);
    }
    peer.SendRequest(EnginePort(), "INVITE", "typed", "Content-Type: text/plain\r\n", "hello");
    CSIPPacket unsupported = ExpectStatus(415);
    EXPECT_NE(peer.lastText.find("\r\nAccept: application/sdp\r\n"), std::string::npos) << peer.lastText;
    Seconds(1);
    EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), 0) << "nothing was set up";
}

// The calls are accepted but never acknowledged. That does no harm here, because the resend timers
// run on virtual time and this test doesn't advance it.
TEST_F(CallOffer, OddButSoundOffersAreAnswered) {
    struct Case {
        const char* what;
        std::string sdp;
        std::string audioLine;  // how the answer's audio line starts
    } cases[] = {
        {"an empty session name",
         "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 8\r\n",
         "RTP/AVP 8"},
        {"IPv6", "v=0\r\no=peer 1 1 IN IP6 ::1\r\ns=-\r\nc=IN IP6 ::1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n", "RTP/AVP 0"},
        {"a refused stream before the one we take",
         kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\nm=audio 40000 RTP/AVP 0\r\n", "RTP/AVP 0"},
        {"the address on the media line", kSession + "t=0 0\r\nm=audio 40000 RTP/AVP 18\r\nc=IN IP4 127.0.0.1\r\n",
         "RTP/AVP 18"},
    };
    int line = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string callId = "odd-" + std::to_string(line);
        IncomingCall(callId, c.sdp);
        ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(line, callId.c_str(), -2, -2); }));
        CSIPPacket ok = ExpectStatus(200);
        std::vector<std::string> answered = MediaLines(std::string(ok.Msg().body)), offered = MediaLines(c.sdp);
        ASSERT_EQ(answered.size(), offered.size()) << ok.Msg().body.GetBuffer();
        int port = OnCore([&] { return Core().Media().Main().Line(line)->LocalAudioPort(); });
        // The stream the engine takes comes last in each offer, so back() is the audio line to
        // compare in full. With two offered streams the first was offered with port 0 and must
        // come back with port 0, in its own place.
        EXPECT_EQ(answered.back(), "m=audio " + std::to_string(port) + " " + c.audioLine);
        if (answered.size() == 2) {
            EXPECT_EQ(answered.front(), "m=audio 0 RTP/AVP 0");
        }
        ++line;
    }
    EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), line);
}

// A connection address may be a name (RFC 4566 5.7): it is looked up without
// holding the engine's thread and media goes to what it resolves to; a name
// that does not resolve is reported, the call itself stays up.
TEST_F(CallOffer, MediaAddressGivenAsANameIsLookedUp) {
    // local=/test/ makes dnsmasq answer names under test from its own data only. So media.test
    // resolves through its host record, and nowhere.test, which has none, fails without a query
    // leaving the machine.
    Dnsmasq dns({"local=/test/", "host-record=media.test,127.0.0.1"});
    if (!dns.Running()) GTEST_SKIP() << "dnsmasq is not available";
    ASSERT_TRUE(OnCore([&] { return Core().SetDnsServers(dns.Servers().c_str()); }));
    int line = 0;
    for (const char* name : {"media.test", "localhost"}) {
        SCOPED_TRACE(name);
        RtpSink sink;
        int connected = spy.Count(kivevt::kConnectedCall);
        ASSERT_TRUE(Dial(line));
        peer.Respond(Expect("INVITE"), 200, "OK", PeerContact(), PeerSdp(name, "0 8 101", "", sink.port));
        Expect("ACK");
        ASSERT_TRUE(WaitFor(kivevt::kConnectedCall, connected + 1));
        // The call is connected before the lookup has to be finished, so one digit could be sent
        // too early. Each try therefore sends a new one, and only a packet at the sink counts; the
        // result of DigitDTMF is not looked at.
        bool reached = Eventually([&] {
            OnCore([&] { return Core().DigitDTMF(line, "5", 1); });
            return !sink.Next(100).empty();
        });
        EXPECT_TRUE(reached) << "media goes to the address the name resolves to";
        ++line;
    }
    // Counted before the call so that the wait below needs a new error, not an earlier one. By now
    // line is 2, as the two calls before it are still up.
    int errors = spy.Count(kivevt::kError);
    ASSERT_TRUE(Dial(line));
    peer.Respond(Expect("INVITE"), 200, "OK", PeerContact(), PeerSdp("nowhere.test"));
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kError, errors + 1));
    EXPECT_EQ(spy.Last(kivevt::kError).value0, kiverr::kNetworkUnavailable);
    EXPECT_NE(spy.Last(kivevt::kError).text2.find("nowhere.test"), std::string::npos);
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(line); }));
}

// An SDES key with a lifetime (RFC 4568 6.1) is the key: what the peer sends
// under it is decrypted, here a digit.
TEST_F(CallOffer, KeyWithALifetimeIsUsed) {
    RtpSink sink;
    // Used twice: in the offer with "|2^31" behind it, and below without it to encrypt the peer's
    // packets. The digit gets through only if the engine separates the lifetime from the key.
    CKivString peerKey = kivcrypto::NewKeyText();
    std::string offer = kSession + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(sink.port) +
                        " RTP/SAVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + peerKey.GetBuffer() + "|2^31\r\n";
    CSIPPacket ringing = IncomingCall("lifetime-1", offer);
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, "lifetime-1", -2, -2); }));
    CSIPPacket ok = ExpectStatus(200);
    EXPECT_NE(std::string(ok.Msg().body).find("RTP/SAVP"), std::string::npos) << ok.Msg().body.GetBuffer();
    peer.SendRequest(EnginePort(), "ACK", "lifetime-1", "", "", 1, std::string(ringing.Msg().toTag));
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall));
    int port = OnCore([&] { return Core().Media().Main().Line(0)->LocalAudioPort(); });
    CKivLibSRTP srtp;
    ASSERT_TRUE(srtp.SetKeys(peerKey, ""));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The sequence has to move on for each packet, since SRTP derives the keystream from it and a
    // receiver drops a repeated number as a replay. Protect changes the packet in place and makes
    // it longer, so its size is read afterwards. Sending from the sink's socket matters too, as
    // media from another port is dropped.
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        std::vector<unsigned char> packet = EventPacket(101, 4, seq);
        ASSERT_TRUE(srtp.Protect(packet));
        sendto(sink.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ASSERT_TRUE(WaitFor(kivevt::kDigitDtmf));
    EXPECT_EQ(spy.Last(kivevt::kDigitDtmf).text1, "4");
}
