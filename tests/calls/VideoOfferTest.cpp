// Video in offers and answers (RFC 3264): offered only while the line's video
// is on and VP8 is selected, on the port the application chose; offers from
// peers answered with the video line accepted or refused with port 0.

#include <string>

#include "CallFixture.h"
#include "video/CVideoMain.h"

namespace {
// Returns the first media line of that type without its line end, or an empty string when the body
// has none, which the tests read as "no video offered". If the line is the last and has no line
// end, the count passed to substr is huge and the rest of the body is taken.
std::string MLine(const std::string& sdp, const std::string& type) {
    size_t at = sdp.find("m=" + type + " ");
    return at == std::string::npos ? "" : sdp.substr(at, sdp.find("\r\n", at) - at);
}

// The payload number goes into both the m=video line and its rtpmap, so the number is bound to VP8
// in each offer, even when it is 34.
std::string OfferWithVideo(int payload) {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP 0\r\nm=video 40002 RTP/AVP " + std::to_string(payload) + "\r\na=rtpmap:" +
           std::to_string(payload) + " VP8/90000\r\n";
}
}  // namespace

class VideoSdp : public CallFixture {
protected:
    bool EnableVideo(int line, bool on) { return OnCore([&] { return Core().EnableVideo(line, 1, on ? 1 : 0); }); }
};

TEST_F(VideoSdp, OfferedOnlyWhileVideoIsOnAndVp8Selected) {
    int videoPort = 0;
    close(BindLoopback(SOCK_DGRAM, videoPort));
    // Clearing the lowest bit makes the port even, as RTP ports are by convention: 40123 becomes
    // 40122.
    videoPort &= ~1;
    ASSERT_TRUE(OnCore([&] { return Core().OpenLine(0, "127.0.0.1", 0, videoPort); }));
    // Off: audio only.
    ASSERT_TRUE(Dial(0));
    CSIPPacket invite = Expect("INVITE");
    EXPECT_EQ(MLine(std::string(invite.Msg().body), "video"), "");
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    peer.Drain(100);

    ASSERT_TRUE(EnableVideo(1, true));
    ASSERT_TRUE(OnCore([&] { return Core().OpenLine(1, "127.0.0.1", 0, videoPort); }));
    ASSERT_TRUE(Dial(1));
    invite = Expect("INVITE");
    EXPECT_EQ(MLine(std::string(invite.Msg().body), "video"), "m=video " + std::to_string(videoPort) + " RTP/AVP 96")
        << "the application's video port";
    EXPECT_NE(std::string(invite.Msg().body).find("a=rtpmap:96 VP8/90000"), std::string::npos);
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(1); }));
    peer.Drain(100);

    // No video codec selected: nothing to offer.
    OnCore([&] {
        Core().Video().DeselectAllCodecs();
        return true;
    });
    ASSERT_TRUE(Dial(1));
    invite = Expect("INVITE");
    EXPECT_EQ(MLine(std::string(invite.Msg().body), "video"), "");
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(1); }));
}

TEST_F(VideoSdp, PeersVideoIsAcceptedWhenOnElseRefusedWithPortZero) {
    struct Case {
        const char* name;
        bool on;
        int payload;
        bool accepted;
    } cases[] = {{"video off", false, 100, false}, {"video on", true, 100, true}, {"static number", true, 34, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string callId = "video-offer-" + std::to_string(n++);
        ASSERT_TRUE(EnableVideo(0, c.on));
        // The spy keeps its events across the cases, so each case compares with the count taken
        // before its own call.
        int started = spy.Count(kivevt::kVideoRemoteStarted);
        CSIPPacket ringing = IncomingCall(callId, OfferWithVideo(c.payload));
        ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, callId.c_str(), -2, -2); }));
        CSIPPacket ok = ExpectStatus(200);
        std::string answer(ok.Msg().body);
        std::string video = MLine(answer, "video");
        // An answer must have one media line for each in the offer, so a refused video line is
        // still there, with port 0.
        ASSERT_NE(video, "") << "one answer line per offered line: " << answer;
        EXPECT_NE(MLine(answer, "audio").find("m=audio 0 "), 0u) << "the audio is taken";
        if (c.accepted) {
            EXPECT_EQ(video.rfind("m=video 0 ", 0), std::string::npos) << video;
            // The engine offers VP8 as 96 itself, but an answer has to use the number the offerer
            // chose, here 100.
            EXPECT_NE(video.find(" 100"), std::string::npos) << "the offer's payload number";
            EXPECT_NE(answer.find("a=rtpmap:100 VP8/90000"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(video.rfind("m=video 0 ", 0), 0u) << video;
        }
        // The ACK carries the tag from the engine's ringing answer, so that it belongs to the
        // dialog just accepted.
        peer.SendRequest(EnginePort(), "ACK", callId, "", "", 1, std::string(ringing.Msg().toTag));
        if (c.accepted) {
            EXPECT_TRUE(WaitFor(kivevt::kVideoRemoteStarted, started + 1));
        }
        ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
        peer.Drain(100);
        if (!c.accepted) {
            // Checked after the hang-up and the drain, so a stream that started late in a refused
            // call is counted too.
            EXPECT_EQ(spy.Count(kivevt::kVideoRemoteStarted), started);
        }
    }
}
