// Video calls between two engines, each with the test-pattern camera: the
// numbered pictures go through VP8 and RTP (with and without SRTP) both ways
// and are read back from what arrives, in order.

#include "TwoPhones.h"

#include <algorithm>

namespace {
bool InOrder(const std::vector<int64_t>& numbers) {
    for (size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] <= numbers[i - 1]) return false;
    return !numbers.empty() && numbers.front() > 0;
}
}  // namespace

class TwoEngineVideo : public ::testing::TestWithParam<bool> {};

TEST_P(TwoEngineVideo, PicturesBothWaysAtTheCameraSize) {
    TwoPhones phones;
    for (RecordingPhone* phone : {&phones.a, &phones.b}) {
        if (GetParam()) {
            ASSERT_EQ(phone->CryptoMediaSDP(1), 1);
        }
        ASSERT_EQ(phone->EnableVideo(0, 1, 1), 1);
        ASSERT_EQ(phone->OpenVideoDev(phone->TestPatternCamera(), 1), 1);
    }
    ASSERT_TRUE(phones.Connect());
    ASSERT_TRUE(phones.Until([&] {
        return TwoPhones::Has(phones.logA, "OnVideoRemoteStarted") && TwoPhones::Has(phones.logB, "OnVideoRemoteStarted");
    }));
    ASSERT_TRUE(phones.Until([&] { return phones.a.remotePictures.size() >= 10 && phones.b.remotePictures.size() >= 10; },
                             10000))
        << phones.a.remotePictures.size() << " at A, " << phones.b.remotePictures.size() << " at B";
    for (RecordingPhone* phone : {&phones.a, &phones.b}) {
        EXPECT_TRUE(InOrder(phone->remotePictures)) << testing::PrintToString(phone->remotePictures);
    }
    std::string frame;
    for (auto& l : phones.logB)
        if (l.rfind("OnVideoRemoteFrameRGB", 0) == 0) frame = l;
    EXPECT_NE(frame.find("|405504|352|288)"), std::string::npos) << frame;

    // Video off in the running call: a re-INVITE without video ends the stream.
    ASSERT_EQ(phones.a.EnableVideo(0, 1, 0), 1);
    EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnVideoRemoteEnded"); }));
    EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnVideoRemoteEnded"); }));
    size_t before = phones.b.remotePictures.size();
    phones.Wait(500);
    EXPECT_LE(phones.b.remotePictures.size(), before + 1) << "no pictures after video ended";
    EXPECT_EQ(phones.a.IsLineConnected(0), 1) << "the call goes on";

    // And on again: the stream starts afresh.
    phones.logB.clear();
    ASSERT_EQ(phones.a.EnableVideo(0, 1, 1), 1);
    EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnVideoRemoteStarted"); }));
    size_t resumed = phones.b.remotePictures.size();
    EXPECT_TRUE(phones.Until([&] { return phones.b.remotePictures.size() >= resumed + 5; }, 5000));
    EXPECT_TRUE(TwoPhones::Has(phones.logA, "OnVideoDeviceFrameRGB(")) << "the camera's own pictures";
    phones.a.DisconnectCall(0);
    phones.Wait(100);
}

INSTANTIATE_TEST_SUITE_P(Srtp, TwoEngineVideo, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Srtp" : "PlainRtp"); });

// A call without video on one side: its offer's video line is refused, the audio goes on.
TEST(TwoEngineVideoRefused, VideoOfferToAPhoneWithoutVideoIsAnsweredWithPortZero) {
    TwoPhones phones;
    ASSERT_EQ(phones.a.EnableVideo(0, 1, 1), 1);
    ASSERT_TRUE(phones.Connect());
    phones.Wait(300);
    EXPECT_FALSE(TwoPhones::Has(phones.logA, "OnVideoRemoteStarted"));
    EXPECT_FALSE(TwoPhones::Has(phones.logB, "OnVideoRemoteStarted"));
    EXPECT_EQ(phones.a.IsLineConnected(0), 1);
}

