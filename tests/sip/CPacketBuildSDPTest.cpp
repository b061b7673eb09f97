#include <gtest/gtest.h>

#include <string>

#include "sip/CPacketBuildSDP.h"

namespace {
// The codec list is in order of preference. Crypto and video stay at their defaults, so a test
// that needs them sets them on the returned offer.
CSdpOffer Offer(std::vector<int> codecs, const char* direction = "sendrecv", const char* address = "192.168.1.10") {
    CSdpOffer o;
    o.originUser = "alice";
    o.direction = direction;
    o.connectionAddress = address;
    o.originAddress = address;
    o.audioPort = 10000;
    o.audioCodecs = std::move(codecs);
    return o;
}

std::string Build(CPacketBuildSDP& sdp, const CSdpOffer& offer) {
    CKivString text;
    EXPECT_TRUE(sdp.BuildOffer(offer, text));
    return std::string(text.GetBuffer());
}

// Returns the o= line without its CRLF. The text must contain "o=": otherwise at is npos and
// substr throws std::out_of_range.
std::string Origin(const std::string& text) {
    size_t at = text.find("o=");
    return text.substr(at, text.find("\r\n", at) - at);
}
}  // namespace

TEST(CPacketBuildSDP, OfferLinesAndPayloadOrder) {
    CPacketBuildSDP sdp;
    std::string text = Build(sdp, Offer({kivcodec::kPcma, kivcodec::kPcmu, kivcodec::kG729}));
    EXPECT_EQ(text.rfind("v=0\r\no=alice ", 0), 0u) << text;
    EXPECT_NE(text.find("\r\ns=Brellit\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=audio 10000 RTP/AVP 8 0 18 101 13\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:18 G729/8000\r\n"
                        "a=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"
                        "a=rtpmap:13 CN/8000\r\na=rtcp-mux\r\na=rtcp-xr:voip-metrics\r\na=sendrecv\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("m=video"), std::string::npos);
}

TEST(CPacketBuildSDP, VersionRepeatsUntilTheDescriptionChanges) {
    CPacketBuildSDP sdp;
    std::string first = Build(sdp, Offer({kivcodec::kPcmu}));
    // The first description uses the session id as its version too, so the same number appears
    // twice in the o= line.
    EXPECT_EQ(Origin(first), "o=alice " + std::string(sdp.SessionId()) + " " + std::string(sdp.SessionId()) +
                                 " IN IP4 192.168.1.10");
    EXPECT_EQ(Origin(Build(sdp, Offer({kivcodec::kPcmu}))), Origin(first));
    std::string held = Build(sdp, Offer({kivcodec::kPcmu}, "sendonly"));
    // stoul requires the id to be a decimal number that fits an unsigned long.
    EXPECT_EQ(sdp.SessionVersion(), std::stoul(std::string(sdp.SessionId())) + 1);
    EXPECT_NE(held.find("c=IN IP4 0.0.0.0"), std::string::npos);
    EXPECT_NE(held.find("a=sendonly"), std::string::npos);
    // The comparison is with the previous description, not with the first one. Going back to the
    // original content is therefore another change, and the version ends at id + 2.
    Build(sdp, Offer({kivcodec::kPcmu}));
    EXPECT_EQ(sdp.SessionVersion(), std::stoul(std::string(sdp.SessionId())) + 2);
    CPacketBuildSDP other;
    Build(other, Offer({kivcodec::kPcmu}));
    EXPECT_FALSE(other.SessionId().IsEqual(sdp.SessionId()));
}

TEST(CPacketBuildSDP, SrtpIPv6AndVideo) {
    CPacketBuildSDP sdp;
    CSdpOffer offer = Offer({kivcodec::kPcmu}, "sendonly", "2001:db8::5");
    offer.audioCrypto = CSdpCrypto{true, "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"};
    offer.videoPort = 10002;
    offer.videoCodecs = {kivcodec::kVp8};
    std::string text = Build(sdp, offer);
    EXPECT_NE(text.find("c=IN IP6 ::\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("IN IP6 2001:db8::5\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=audio 10000 RTP/SAVP 0 101 13\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=sendonly\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                        "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"),
              std::string::npos)
        << "the crypto line follows the direction";
    EXPECT_NE(text.find("m=video 10002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\n"
                        "a=rtcp-fb:96 ccm fir\r\na=rtcp-mux\r\na=sendonly\r\n"),
              std::string::npos)
        << text;
}

TEST(CPacketBuildSDP, RemoteCodecsFollowTheRemoteOrder) {
    struct Case {
        const char* media;
        std::vector<CSdpCodec> codecs;
        int telephoneEvent;
        int comfortNoise = -1;
    };
    const Case cases[] = {
        {"m=audio 4000 RTP/AVP 18 0 101\r\na=rtpmap:18 G729/8000\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n",
         {{kivcodec::kG729, 18}, {kivcodec::kPcmu, 0}},
         101},
        // rtpmap lines in any order, before or after telephone-event.
        {"m=audio 4000 RTP/AVP 97 8 100\r\na=rtpmap:100 telephone-event/8000\r\na=rtpmap:97 iLBC/8000\r\n",
         {{kivcodec::kIlbc, 97}, {kivcodec::kPcma, 8}},
         100},
        // Dynamic numbers for static codecs, telephone-event on 126, a channel count.
        {"m=audio 4000 RTP/AVP 112 126 0\r\na=rtpmap:112 PCMU/8000/1\r\na=rtpmap:126 telephone-event/8000\r\n",
         {{kivcodec::kPcmu, 112}},
         126},
        // A static number whose rtpmap names another clock rate is not that codec.
        {"m=audio 4000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/16000\r\n", {{kivcodec::kPcma, 8}}, -1},
        {"m=audio 4000 RTP/AVP 98 3 0 0\r\na=rtpmap:98 ilbc/8000\r\na=fmtp:98 mode=30\r\n",
         {{kivcodec::kIlbc, 98}, {kivcodec::kGsm, 3}, {kivcodec::kPcmu, 0}},
         -1},
        {"m=audio 4000 RTP/AVP 9 110\r\na=rtpmap:9 G722/8000\r\n", {{kivcodec::kG722, 9}}, -1},
        // Opus by its rtpmap (RFC 7587 7: "opus/48000/2"), at whatever number; SILK or AMR-WB are unknown.
        {"m=audio 4000 RTP/AVP 107 96 9\r\na=rtpmap:107 opus/48000/2\r\na=rtpmap:96 SILK/16000\r\n",
         {{kivcodec::kOpus, 107}, {kivcodec::kG722, 9}},
         -1},
        {"m=audio 4000 RTP/AVP 98\r\na=rtpmap:98 AMR-WB/16000\r\n", {}, -1},
        // Comfort noise (RFC 3389): static 13 with or without its rtpmap, or a dynamic number.
        {"m=audio 4000 RTP/AVP 0 13\r\n", {{kivcodec::kPcmu, 0}}, -1, 13},
        {"m=audio 4000 RTP/AVP 0 105 13\r\na=rtpmap:105 CN/8000\r\na=rtpmap:13 CN/16000\r\n", {{kivcodec::kPcmu, 0}}, -1,
         105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        std::string text = std::string("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n") + c.media;
        CPacketBuildSDP sdp;
        ASSERT_TRUE(sdp.ParseSDP(text.c_str()));
        int te = -2, cn = -2;
        EXPECT_EQ(sdp.GetCodecsOf(sdp.GetMedia().front().index, &te, &cn), c.codecs);
        EXPECT_EQ(te, c.telephoneEvent);
        EXPECT_EQ(cn, c.comfortNoise);
        EXPECT_EQ(sdp.GetAudioPort(0), 4000);
    }
}

TEST(CPacketBuildSDP, RemoteReadersAddressesDirectionCryptoAndVideo) {
    const char* text =
        "--boundary preamble\r\n"
        "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=audio 4000 RTP/SAVP 0\r\nc=IN IP4 10.0.0.9\r\na=sendonly\r\n"
        "a=crypto:1 AES_CM_256_HMAC_SHA1_80 inline:OTHERSUITE\r\n"
        "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj\r\n"
        "m=video 4002 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\na=fmtp:100 max-fr=30; max-fs=3600\r\n";
    CPacketBuildSDP sdp;
    ASSERT_TRUE(sdp.ParseSDP(text)) << "text before v= is skipped";
    CKivString address;
    ASSERT_TRUE(sdp.GetConnectionAddress(address));
    EXPECT_STREQ(address, "10.0.0.9") << "from the first media line";
    EXPECT_TRUE(sdp.IsRemoteSendOnly());
    // The first crypto line names another suite and is passed over, so the key comes from the
    // second one.
    EXPECT_STREQ(sdp.GetAudioCrypto(0), "d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj");
    EXPECT_STREQ(sdp.GetVideoCrypto(0), "");
    CKivString fmtp;
    // The result is the peer's payload number for VP8. The fmtp text comes back with the space
    // after the semicolon removed.
    EXPECT_EQ(sdp.GetVideoCodecs(&fmtp), 100);
    EXPECT_STREQ(fmtp, "max-fr=30;max-fs=3600");
    EXPECT_EQ(sdp.GetVideoPort(0), 4002);
    EXPECT_EQ(sdp.GetAudioPort(1), -1);
    // A failed parse also drops the description read before it, so the getters below find nothing
    // of the earlier peer.
    EXPECT_FALSE(sdp.ParseSDP("no description here"));
    EXPECT_FALSE(sdp.GetConnectionAddress(address));
    EXPECT_TRUE(sdp.GetAudioCodecs(0, nullptr).empty());
}

TEST(CPacketBuildSDP, RecordingOfferHasTwoLabelledStreams) {
    CPacketBuildSDP sdp;
    // Direction, addresses and codecs are shared by both streams; only the port and the label
    // differ.
    CSdpRecordingOffer offer;
    offer.label1 = "11";
    offer.label2 = "12";
    offer.direction = "sendonly";
    offer.connectionAddress = offer.originAddress = "10.0.0.1";
    offer.port1 = 20000;
    offer.port2 = 20001;
    offer.audioCodecs = {kivcodec::kPcmu};
    CKivString out;
    ASSERT_TRUE(sdp.BuildRecordingOffer(offer, out));
    std::string text(out);
    EXPECT_NE(text.find("m=audio 20000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\na=label:11\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("m=audio 20001 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\na=label:12\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("telephone-event"), std::string::npos);
}

TEST(CPacketBuildSDP, LineFeedOnlyDescriptionsAreRead) {
    // A last line ended by a lone LF once made the underlying reader run off the end.
    CPacketBuildSDP sdp;
    // The m=video line has no format list, and the description is still accepted.
    ASSERT_TRUE(sdp.ParseSDP("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=-\nc=IN IP4 10.0.0.1\nt=0 0\n"
                             "m=audio 4000 RTP/AVP 8 101\na=rtpmap:101 telephone-event/8000\nm=video 96 VP8/9000\n"));
    int te = 0;
    EXPECT_EQ(sdp.GetAudioCodecs(0, &te), (std::vector<CSdpCodec>{{kivcodec::kPcma, 8}}));
    EXPECT_EQ(te, 101);
    // Bare CR line ends are read as well, here with no line end after the last line.
    EXPECT_TRUE(sdp.ParseSDP("v=0\ro=- 1 1 IN IP4 10.0.0.1\rs=-\rt=0 0\rm=audio 5 RTP/AVP 0"));
    EXPECT_EQ(sdp.GetAudioPort(0), 5);
}

TEST(CPacketBuildSDP, AnswerMirrorsEveryOfferedLine) {
    CPacketBuildSDP sdp;
    ASSERT_TRUE(sdp.ParseSDP("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                             "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"
                             "m=audio 4000 RTP/AVP 112 18 126\r\na=rtpmap:112 PCMU/8000\r\na=rtpmap:126 telephone-event/8000\r\n"
                             "a=sendonly\r\n"
                             "m=audio 0 RTP/AVP 0\r\n"))
        << "an empty session name is read";
    std::vector<CSdpMedia> media = sdp.GetMedia();
    ASSERT_EQ(media.size(), 3u);
    EXPECT_STREQ(media[1].type, "audio");
    EXPECT_EQ(media[1].port, 4000);
    EXPECT_STREQ(media[1].address, "10.0.0.1") << "the session's c= line";
    EXPECT_STREQ(media[1].direction, "sendonly");
    EXPECT_STREQ(media[2].direction, "sendrecv");
    CSdpAnswer answer;
    answer.originUser = "alice";
    answer.direction = "recvonly";
    answer.connectionAddress = answer.originAddress = "192.168.1.10";
    answer.streams.resize(3);
    answer.streams[1].accepted = true;
    answer.streams[1].port = 10000;
    answer.streams[1].codecs = {{kivcodec::kG729, 18}, {kivcodec::kPcmu, 112}};
    answer.streams[1].telephoneEvent = 126;
    answer.streams[1].comfortNoise = 13;
    CKivString text;
    ASSERT_TRUE(sdp.BuildAnswer(answer, text));
    std::string t(text.GetBuffer());
    size_t video = t.find("m=video 0 RTP/AVP 96\r\n"), audio = t.find("m=audio 10000 RTP/AVP 18 112 126 13\r\n"),
           refused = t.find("m=audio 0 RTP/AVP 0\r\n");
    EXPECT_NE(video, std::string::npos) << t;
    EXPECT_NE(audio, std::string::npos) << t;
    EXPECT_NE(refused, std::string::npos) << t;
    EXPECT_TRUE(video < audio && audio < refused) << "same order as the offer";
    EXPECT_NE(t.find("a=fmtp:18 annexb=no\r\na=rtpmap:112 PCMU/8000\r\na=rtpmap:126 telephone-event/8000\r\n"
                     "a=fmtp:126 0-16\r\na=rtpmap:13 CN/8000\r\na=recvonly\r\n"),
              std::string::npos)
        << "the offer's numbers, telephone-event and comfort noise included";
    answer.streams.pop_back();
    EXPECT_FALSE(sdp.BuildAnswer(answer, text)) << "one stream per offered line";
}

TEST(CPacketBuildSDP, Ipv6DescriptionIsRead) {
    CPacketBuildSDP sdp;
    // The session id needs more than 32 bits and the session name is empty; neither may stop the
    // parse.
    ASSERT_TRUE(sdp.ParseSDP("v=0\r\no=assistant 971731711378798081 0 IN IP6 2001:db8::20\r\ns=\r\n"
                             "c=IN IP6 2001:db8::20\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n"));
    std::vector<CSdpMedia> media = sdp.GetMedia();
    ASSERT_EQ(media.size(), 1u);
    EXPECT_STREQ(media[0].address, "2001:db8::20");
    EXPECT_EQ(sdp.GetAudioCodecs(0, nullptr), (std::vector<CSdpCodec>{{kivcodec::kPcmu, 0}}));
}

// RTCP's attributes: a=rtcp with and without an address (RFC 3605),
// rtcp-mux (RFC 5761) and VoIP metrics (RFC 3611) are read per m= line; an
// answer takes the offer's mux and metrics and names a non-adjacent port.
TEST(CPacketBuildSDP, RtcpAttributesReadAndAnswered) {
    CPacketBuildSDP sdp;
    ASSERT_TRUE(sdp.ParseSDP("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                             "m=audio 4000 RTP/AVP 0\r\na=rtcp:4011 IN IP4 10.0.0.9\r\na=rtcp-mux\r\n"
                             "a=rtcp-xr:rcvr-rtt=all voip-metrics\r\n"
                             "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=rtcp:5003\r\n"));
    std::vector<CSdpMedia> media = sdp.GetMedia();
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].rtcpPort, 4011);
    EXPECT_STREQ(media[0].rtcpAddress, "10.0.0.9");
    EXPECT_TRUE(media[0].rtcpMux);
    EXPECT_TRUE(media[0].rtcpXr);
    EXPECT_EQ(media[1].rtcpPort, 5003);
    EXPECT_STREQ(media[1].rtcpAddress, "");
    EXPECT_FALSE(media[1].rtcpMux);
    EXPECT_FALSE(media[1].rtcpXr);
    CSdpAnswer answer;
    answer.originUser = "alice";
    answer.connectionAddress = answer.originAddress = "192.168.1.10";
    answer.streams.resize(2);
    answer.streams[0].accepted = true;
    answer.streams[0].port = 10000;
    answer.streams[0].codecs = {{kivcodec::kPcmu, 0}};
    answer.streams[0].rtcpMux = answer.streams[0].rtcpXr = true;
    answer.streams[0].rtcpPort = 10007;
    CKivString text;
    ASSERT_TRUE(sdp.BuildAnswer(answer, text));
    std::string t(text.GetBuffer());
    EXPECT_NE(t.find("a=rtcp:10007\r\na=rtcp-mux\r\na=rtcp-xr:voip-metrics\r\n"), std::string::npos) << t;
}

// ICE attributes (RFC 8839): a line's own credentials win over the session's,
// which serve lines that have none; candidates stay per line; ours go out on
// the audio line as given.
TEST(CPacketBuildSDP, IceAttributesReadPerLineAndWritten) {
    CPacketBuildSDP sdp;
    ASSERT_TRUE(sdp.ParseSDP("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                             "a=ice-ufrag:sess\r\na=ice-pwd:sessionpassword0000000\r\n"
                             "m=audio 4000 RTP/AVP 0\r\n"
                             "a=candidate:1 1 UDP 2130706431 10.0.0.1 4000 typ host\r\n"
                             "a=candidate:2 1 UDP 1694498815 203.0.113.5 41000 typ srflx raddr 10.0.0.1 rport 4000\r\n"
                             "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=ice-ufrag:own\r\n"
                             "a=candidate:3 1 UDP 2130706431 10.0.0.1 5000 typ host\r\n"));
    std::vector<CSdpMedia> media = sdp.GetMedia();
    ASSERT_EQ(media.size(), 2u);
    std::vector<std::string> audio, video;
    for (const CKivString& a : media[0].ice) audio.push_back(a.GetBuffer());
    for (const CKivString& a : media[1].ice) video.push_back(a.GetBuffer());
    EXPECT_EQ(audio, (std::vector<std::string>{"candidate:1 1 UDP 2130706431 10.0.0.1 4000 typ host",
                                               "candidate:2 1 UDP 1694498815 203.0.113.5 41000 typ srflx raddr 10.0.0.1 rport 4000",
                                               "ice-ufrag:sess", "ice-pwd:sessionpassword0000000"}));
    EXPECT_EQ(video, (std::vector<std::string>{"ice-ufrag:own", "candidate:3 1 UDP 2130706431 10.0.0.1 5000 typ host",
                                               "ice-pwd:sessionpassword0000000"}));

    ASSERT_TRUE(sdp.ParseSDP("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"));
    EXPECT_TRUE(sdp.GetMedia()[0].ice.empty()) << "no ICE: nothing";

    CPacketBuildSDP ours;
    CSdpOffer offer = Offer({kivcodec::kPcmu});
    offer.audioIce = {"ice-ufrag:abcd", "ice-pwd:0123456789abcdefghijkl", "candidate:1 1 UDP 2130706431 192.168.1.10 10000 typ host"};
    std::string text = Build(ours, offer);
    EXPECT_NE(text.find("a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
                        "a=candidate:1 1 UDP 2130706431 192.168.1.10 10000 typ host\r\n"),
              std::string::npos) << text;
}

// A description read again is kept; any other text, even one that fails, replaces it.
TEST(CPacketBuildSDP, ReadingAgainFollowsTheLatestText) {
    auto offer = [](int port) {
        return "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio " +
               std::to_string(port) + " RTP/AVP 0\r\n";
    };
    const std::string a = offer(4000), b = offer(5000);
    CPacketBuildSDP sdp;
    ASSERT_TRUE(sdp.ParseSDP(a.c_str()));
    EXPECT_EQ(sdp.GetAudioPort(0), 4000);
    ASSERT_TRUE(sdp.ParseSDP(b.c_str()));
    EXPECT_EQ(sdp.GetAudioPort(0), 5000);
    EXPECT_FALSE(sdp.ParseSDP("no description here"));
    EXPECT_EQ(sdp.GetAudioPort(0), -1);
    ASSERT_TRUE(sdp.ParseSDP(a.c_str()));
    ASSERT_TRUE(sdp.ParseSDP(a.c_str()));
    EXPECT_EQ(sdp.GetAudioPort(0), 4000);
    EXPECT_FALSE(sdp.ParseSDP(nullptr));
    EXPECT_EQ(sdp.GetAudioPort(0), -1);
}
