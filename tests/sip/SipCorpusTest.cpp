// Real-world shaped messages (tests/data/sip): each is parsed, printed and
// parsed again, and the fields the engine uses survive the round trip.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sip/CSIPPacket.h"

namespace {
// Binary mode keeps the CRLF line ends and the body bytes exactly as stored. A file that cannot be
// opened gives an empty string here, not an error.
std::string Load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// EXPECT rather than ASSERT, so one run reports every field that differs. Via and Record-Route
// entries are compared by count alone; a change inside one of them passes.
void ExpectSameFields(const CSIPMessage& a, const CSIPMessage& b) {
    EXPECT_STREQ(a.method, b.method);
    EXPECT_STREQ(a.requestUri, b.requestUri);
    EXPECT_EQ(a.statusCode, b.statusCode);
    EXPECT_STREQ(a.reasonPhrase, b.reasonPhrase);
    EXPECT_STREQ(a.callId, b.callId);
    EXPECT_STREQ(a.cseq, b.cseq);
    EXPECT_STREQ(a.from, b.from);
    EXPECT_STREQ(a.fromTag, b.fromTag);
    EXPECT_STREQ(a.to, b.to);
    EXPECT_STREQ(a.toTag, b.toTag);
    EXPECT_STREQ(a.contact, b.contact);
    EXPECT_EQ(a.vias.size(), b.vias.size());
    EXPECT_EQ(a.recordRoutes.size(), b.recordRoutes.size());
    EXPECT_STREQ(a.contentType, b.contentType);
    EXPECT_STREQ(a.body, b.body);
    EXPECT_STREQ(a.event, b.event);
    EXPECT_STREQ(a.referTo, b.referTo);
    EXPECT_STREQ(a.replaces, b.replaces);
    EXPECT_STREQ(a.sessionExpires, b.sessionExpires);
    EXPECT_STREQ(a.minSE, b.minSE);
}
}  // namespace

TEST(SipCorpus, EveryMessageSurvivesParseAndPrint) {
    // Joined by literal concatenation, so KIVSIP_TEST_DATA must expand to a quoted string.
    std::filesystem::path dir = KIVSIP_TEST_DATA "/sip";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Puts the file name into every failure below, which otherwise would not say which message
        // broke. A failed ASSERT ends the whole test, so the files after it are not tried.
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        std::string text = Load(entry.path());
        CSIPPacket first;
        ASSERT_TRUE(first.Parse(text.c_str(), static_cast<int>(text.size())));
        CSIPPacket copy = first;  // builders answer from a copy of the received record
        copy.SetVias(first.Msg().vias);
        copy.SetRecordRoutes(first.Msg().recordRoutes);
        // The Accept and Accept-Encoding lists are emptied before printing, and ExpectSameFields
        // does not compare them.
        copy.Msg().accepts.clear();
        copy.Msg().acceptEncodings.clear();
        CKivString printed;
        ASSERT_TRUE(copy.Serialize(printed));
        CSIPPacket second;
        ASSERT_TRUE(second.Parse(printed)) << printed.GetBuffer();
        ExpectSameFields(first.Msg(), second.Msg());
    }
    // An empty directory would run the loop zero times and pass; this floor catches that.
    EXPECT_GE(files, 10);
}

TEST(SipCorpus, KnownFieldsOfSelectedMessages) {
    std::filesystem::path dir = KIVSIP_TEST_DATA "/sip";
    CSIPPacket mwi, challenge, proxy, ringing, invite;
    // The temporary string lives until the end of the full expression, so the pointer is valid for
    // the whole Parse call.
    ASSERT_TRUE(mwi.Parse(Load(dir / "notify-mwi.sip").c_str()));
    EXPECT_TRUE(mwi.IsEventMessageSummary());
    EXPECT_TRUE(mwi.Msg().messagesWaiting);
    EXPECT_STREQ(mwi.Msg().messageAccount, "sip:*97@10.10.0.5");
    EXPECT_EQ(mwi.Msg().voiceOld, 8);

    ASSERT_TRUE(challenge.Parse(Load(dir / "register-401.sip").c_str()));
    EXPECT_TRUE(challenge.IsResponseTo("register"));
    EXPECT_STREQ(challenge.Msg().challengeRealm, "pbx.example.com");
    EXPECT_STREQ(challenge.Msg().challengeQop, "auth");
    EXPECT_STREQ(challenge.Msg().challengeOpaque, "5ccc069c403ebaf9f0171e9517f40e41");

    ASSERT_TRUE(proxy.Parse(Load(dir / "proxy-407.sip").c_str()));
    EXPECT_STREQ(proxy.Msg().challengeNonce, "4bf1c2a2b3d4");
    EXPECT_STREQ(proxy.Msg().challengeQop, "");

    ASSERT_TRUE(ringing.Parse(Load(dir / "ringing-180.sip").c_str()));
    EXPECT_TRUE(ringing.IsStatus(180));
    // The class is the hundreds digit: 180 belongs to class 1.
    EXPECT_TRUE(ringing.IsClass(1));
    // A reliable provisional response carries both an RSeq number and the 100rel requirement, so
    // the two are checked together.
    EXPECT_STREQ(ringing.Msg().rseq, "1");
    EXPECT_STREQ(ringing.Msg().require, "100rel");
    EXPECT_TRUE(ringing.HasToTag());

    ASSERT_TRUE(invite.Parse(Load(dir / "invite-sdp.sip").c_str()));
    EXPECT_TRUE(invite.Msg().supported100rel);
    EXPECT_EQ(invite.Msg().accepts.size(), 2u);
    EXPECT_STREQ(invite.CheckAccept(), "");
    // Find gives a position, so the test is against -1; a match at 0 would still count as found.
    EXPECT_NE(invite.Msg().body.Find("m=audio 10000"), -1);
}
