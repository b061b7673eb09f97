#include <gtest/gtest.h>

#include <string>

#include "sip/CSessionTimer.h"

namespace {
// An INVITE or UPDATE with the given session-timer headers.
CSIPPacket Request(const std::string& headers) {
    std::string text = "INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\nFrom: <sip:a@h>;tag=1\r\n"
                       "To: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n" +
                       headers + "Content-Length: 0\r\n\r\n";
    CSIPPacket p;
    EXPECT_TRUE(p.Parse(text.c_str())) << headers;
    return p;
}

CSIPPacket Answer(const std::string& headers) {
    std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\nFrom: <sip:a@h>;tag=1\r\n"
                       "To: <sip:b@h>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n" +
                       headers + "Content-Length: 0\r\n\r\n";
    CSIPPacket p;
    EXPECT_TRUE(p.Parse(text.c_str())) << headers;
    return p;
}

// Ticks until the timer asks for something; the second it did, or 0.
int TicksUntil(CSessionTimer& timer, CSessionTimer::Action action, int limit = 5000) {
    for (int second = 1; second <= limit; ++second) {
        CSessionTimer::Action got = timer.Tick();
        if (got == action) return second;
        if (got != CSessionTimer::Action::kNone) return -second;
    }
    return 0;
}
}  // namespace

TEST(SessionExpiresValue, ReadAsRfc4028WritesIt) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t interval;
        kivsession::Refresher refresher;
    };
    using R = kivsession::Refresher;
    const Case cases[] = {
        {"1800", true, 1800, R::kNone},
        {"90;refresher=uac", true, 90, R::kUac},
        {" 90 ; Refresher = UAS", true, 90, R::kUas},
        {"600;x=1;refresher=uas", true, 600, R::kUas},
        {"0", true, 0, R::kNone},
        {"4294967295", true, 4294967295u, R::kNone},
        {"4294967296", false, 0, R::kNone},
        {"99999999999", false, 0, R::kNone},
        {"", false, 0, R::kNone},
        {"-5", false, 0, R::kNone},
        {"12abc", false, 0, R::kNone},
        {";refresher=uac", false, 0, R::kNone},
    };
    for (const Case& c : cases) {
        kivsession::CSessionExpires value;
        EXPECT_EQ(kivsession::ParseSessionExpires(c.text, value), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(value.interval, c.interval) << c.text;
        EXPECT_EQ(value.refresher, c.refresher) << c.text;
    }
    EXPECT_STREQ(kivsession::FormatSessionExpires({1800, R::kUac}), "1800;refresher=uac");
    EXPECT_STREQ(kivsession::FormatSessionExpires({90, R::kNone}), "90");
}

// What a server answers (RFC 4028 9 and its Table 2), for our setting of 1800 s.
TEST(SessionTimerServer, AnswersAsTable2AndNeverRaisesTheInterval) {
    struct Case {
        const char* request;
        int check;
        const char* sessionExpires;  // in our 2xx
        bool require;                // Require: timer in it
        bool weRefresh;
    };
    const Case cases[] = {
        {"", 0, "1800;refresher=uas", false, true},
        {"Supported: timer\r\n", 0, "1800;refresher=uac", true, false},
        {"Supported: timer\r\nSession-Expires: 600\r\n", 0, "600;refresher=uac", true, false},
        {"Supported: timer\r\nSession-Expires: 600;refresher=uas\r\n", 0, "600;refresher=uas", true, true},
        {"Supported: timer\r\nSession-Expires: 7200;refresher=uac\r\n", 0, "1800;refresher=uac", true, false},
        {"Session-Expires: 4294967295\r\n", 0, "1800;refresher=uas", false, true},
        {"Supported: timer\r\nSession-Expires: 3600\r\nMin-SE: 2400\r\n", 0, "2400;refresher=uac", true, false},
        {"Supported: timer\r\nSession-Expires: 89\r\n", 422, "", false, false},
        {"Session-Expires: 0\r\n", 422, "", false, false},
        {"Session-Expires: 4294967296\r\n", 400, "", false, false},
        {"Session-Expires: soon\r\n", 400, "", false, false},
        {"Session-Expires: 1800\r\nMin-SE: lots\r\n", 400, "", false, false},
    };
    for (const Case& c : cases) {
        CSessionTimer timer;
        timer.SetPreferred(1800);
        CSIPPacket request = Request(c.request);
        EXPECT_EQ(timer.Check(request), c.check) << c.request;
        if (c.check) continue;
        CSIPPacket ok = Answer("");
        timer.Answer(request, ok);
        EXPECT_STREQ(ok.Msg().sessionExpires, c.sessionExpires) << c.request;
        EXPECT_EQ(std::string(ok.Msg().require) == "timer", c.require) << c.request;
        EXPECT_TRUE(timer.Running());
        EXPECT_EQ(timer.WeRefresh(), c.weRefresh) << c.request;
    }
}

TEST(SessionTimerServer, OffTakesNoPartInTheExtension) {
    CSessionTimer timer;  // preferred 0
    CSIPPacket request = Request("Supported: timer\r\nSession-Expires: 10\r\n");
    EXPECT_EQ(timer.Check(request), 0);
    CSIPPacket ok = Answer("");
    timer.Answer(request, ok);
    EXPECT_STREQ(ok.Msg().sessionExpires, "");
    EXPECT_FALSE(timer.Running());
    CSIPPacket ours = Request("");
    timer.AddToRequest(ours);
    EXPECT_STREQ(ours.Msg().sessionExpires, "");
    EXPECT_EQ(timer.Tick(), CSessionTimer::Action::kNone);
}

// The refresher refreshes at half the interval, once, and gives the session
// up at its end; the other side sends its BYE min(32, interval/3) before it.
TEST(SessionTimerSchedule, RefreshAtHalfAndExpiryBeforeTheEnd) {
    struct Case {
        const char* answer;
        int refreshAt;  // 0: we never refresh
        int expireAt;
    };
    const Case cases[] = {
        {"Session-Expires: 90;refresher=uac\r\nRequire: timer\r\n", 45, 90},
        {"Session-Expires: 1800;refresher=uac\r\n", 900, 1800},
        {"Session-Expires: 90;refresher=uas\r\n", 0, 60},
        {"Session-Expires: 1800;refresher=uas\r\n", 0, 1768},
        {"", 900, 1800},  // a peer without the extension: we refresh with our own interval
    };
    for (const Case& c : cases) {
        CSessionTimer timer;
        timer.SetPreferred(1800);
        CSIPPacket invite = Request("");
        timer.AddToRequest(invite);
        EXPECT_STREQ(invite.Msg().sessionExpires, "1800") << "a first request lets the server choose";
        timer.OnAnswer(invite, Answer(c.answer));
        ASSERT_TRUE(timer.Running()) << c.answer;
        if (c.refreshAt) {
            EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kRefresh), c.refreshAt) << c.answer;
            EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kExpire), c.expireAt - c.refreshAt)
                << "no second refresh while the first is out: " << c.answer;
        } else {
            EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kExpire), c.expireAt) << c.answer;
        }
        EXPECT_FALSE(timer.Running());
    }
}

TEST(SessionTimerSchedule, RefreshesAndFailuresMoveTheSchedule) {
    CSessionTimer timer;
    timer.SetPreferred(90);
    CSIPPacket invite = Request("");
    timer.AddToRequest(invite);
    timer.OnAnswer(invite, Answer("Session-Expires: 90;refresher=uac\r\n"));
    EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kRefresh), 45);
    timer.RefreshPostponed();
    EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kRefresh), 1);
    timer.RefreshFailed();  // 44 s left: again in 22
    EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kRefresh), 22);
    CSIPPacket refresh = Request("");
    timer.AddToRequest(refresh);
    EXPECT_STREQ(refresh.Msg().sessionExpires, "90;refresher=uac") << "a refresh names its refresher";
    timer.OnAnswer(refresh, Answer("Session-Expires: 90;refresher=uac\r\n"));
    EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kRefresh), 45) << "a 2xx starts the session again";
    // The peer's refresh counts as well, and may hand the refreshing over.
    CSIPPacket theirs = Request("Supported: timer\r\nSession-Expires: 120;refresher=uac\r\n");
    CSIPPacket ok = Answer("");
    timer.Answer(theirs, ok);
    EXPECT_FALSE(timer.WeRefresh());
    EXPECT_EQ(TicksUntil(timer, CSessionTimer::Action::kExpire), 60) << "our 90 s, not the 120 asked";
}

TEST(SessionTimerClient, TooSmallRaisesMinSEOnlyWhenItHelps) {
    CSessionTimer timer;
    timer.SetPreferred(90);
    CSIPPacket invite = Request("");
    timer.AddToRequest(invite);
    CSIPPacket tooSmall = Answer("Min-SE: 300\r\n");
    EXPECT_TRUE(timer.OnTooSmall(invite, tooSmall));
    CSIPPacket again = Request("");
    timer.AddToRequest(again);
    EXPECT_STREQ(again.Msg().sessionExpires, "300");
    EXPECT_STREQ(again.Msg().minSE, "300");
    EXPECT_FALSE(timer.OnTooSmall(again, tooSmall)) << "the same Min-SE again: retrying cannot help";
    EXPECT_FALSE(timer.OnTooSmall(again, Answer(""))) << "a 422 without Min-SE";
    EXPECT_FALSE(timer.OnTooSmall(again, Answer("Min-SE: 4294967296\r\n")));
}
