/*
 * Checks the multipart body that CRecordingMetadata::Build writes: an SDP part made through the
 * CPacketBuildSDP passed in, then an XML part describing the call. The labels and session id
 * belong to the latest Build, so a test copies them before building again.
 */
#include <gtest/gtest.h>

#include <string>

#include "sip/CRecordingMetadata.h"

namespace {
// Only the first port is given; the second stream takes the next one, 30001. The caller's name
// holds characters that XML must escape.
CRecordingRequest Request() {
    CRecordingRequest r;
    r.caller = {"Alice <A&B>", "sip:alice@example.com"};
    r.callee = {"Bob", "sip:bob@example.com"};
    r.sdp.direction = "sendonly";
    r.sdp.connectionAddress = r.sdp.originAddress = "10.0.0.1";
    r.sdp.audioCodecs = {kivcodec::kPcmu};
    r.firstPort = 30000;
    return r;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
}  // namespace

TEST(CRecordingMetadata, BodyHasTwoPartsWithMatchingLabels) {
    CPacketBuildSDP sdp;
    CRecordingMetadata metadata;
    CKivString out;
    ASSERT_TRUE(metadata.Build(sdp, Request(), out));
    std::string body(out);
    EXPECT_EQ(body.rfind("--unique-boundary-1\r\nContent-Type: application/sdp\r\n\r\nv=0", 0), 0u);
    // The closing delimiter has "--" before its CRLF, so only the two opening ones match.
    EXPECT_EQ(Count(body, "--unique-boundary-1\r\n"), 2u);
    // 25 is the length of the closing delimiter with the CRLF on both sides.
    EXPECT_EQ(body.substr(body.size() - 25), "\r\n--unique-boundary-1--\r\n");
    EXPECT_NE(body.find("Content-Type: application/rs-metadata+xml\r\nContent-Disposition: recording-session\r\n\r\n"
                        "<?xml version='1.0' encoding='UTF-8'?><recording xmlns='urn:ietf:params:xml:ns:recording'>"
                        "<datamode>complete</datamode><session id=\""),
              std::string::npos);
    for (int i = 0; i < 2; ++i) {
        // The same label has to appear in both parts, since it is what ties an m= line to its
        // stream in the metadata.
        std::string label(metadata.Label(i));
        EXPECT_NE(body.find("a=label:" + label + "\r\n"), std::string::npos) << label;
        EXPECT_NE(body.find("<label>" + label + "</label><mode>separate</mode>"), std::string::npos);
    }
    EXPECT_NE(body.find("m=audio 30000 "), std::string::npos);
    EXPECT_NE(body.find("m=audio 30001 "), std::string::npos);
    EXPECT_NE(body.find("<apkt:callingParty>true</apkt:callingParty>"), std::string::npos);
    EXPECT_NE(body.find("<apkt:callingParty>false</apkt:callingParty>"), std::string::npos);
    EXPECT_NE(body.find("<name>Alice &lt;A&amp;B&gt;</name>"), std::string::npos) << "names are escaped";
}

TEST(CRecordingMetadata, EveryBuildMakesNewIdentifiers) {
    CPacketBuildSDP sdp;
    CRecordingMetadata metadata;
    CKivString a, b;
    ASSERT_TRUE(metadata.Build(sdp, Request(), a));
    std::string firstSession(metadata.SessionId()), firstLabel(metadata.Label(0));
    ASSERT_TRUE(metadata.Build(sdp, Request(), b));
    EXPECT_NE(firstSession, std::string(metadata.SessionId()));
    EXPECT_NE(firstLabel, std::string(metadata.Label(0)));
    metadata.SetCustomExtension("<ext>custom</ext>");
    ASSERT_TRUE(metadata.Build(sdp, Request(), b));
    // The custom text takes the place of the two apkt elements.
    EXPECT_EQ(Count(std::string(b), "<ext>custom</ext>"), 2u);
    EXPECT_EQ(std::string(b).find("apkt"), std::string::npos);
}
