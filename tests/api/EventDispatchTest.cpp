/*
 * Checks the step from a queued event record to the application's callbacks: which callbacks a
 * code leads to, in what order and with which arguments. A test fills a CKivEventRecord, raises it
 * and processes the queue on the same thread, and RecordingPhone turns the resulting callbacks
 * into text lines to compare. Since the filled records hold distinct values, an expected line also
 * shows which slot of the record an argument came from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "RecordingPhone.h"
#include "api/CKivUserAgentEvent.h"
#include "sip/KivEventCodes.h"

namespace {
// Every field filled, so each row shows exactly which fields its callback reads.
std::unique_ptr<CKivEventRecord> FullRecord(int code) {
    auto r = std::make_unique<CKivEventRecord>(code);
    // The std::string is a temporary that dies with this statement, so text[i] has to hold its own
    // copy.
    for (int i = 0; i < 7; ++i) r->text[i] = ("t" + std::to_string(i)).c_str();
    // Slots run from 10 to 14, so a 12 in an expected line can be traced to value[2].
    for (int i = 0; i < 5; ++i) r->value[i] = 10 + i;
    r->line = 3;
    r->flag = 1;
    // 90000 lies just past one day of 86400 seconds, so the history row expects day 1 and not a 0
    // that an unset field could also give.
    r->big[0] = 90000;
    r->big[1] = 90100;
    r->big[2] = 100;
    return r;
}

// The lines are in call order; an empty list means the code must reach no callback.
struct Row {
    int code;
    std::vector<std::string> expected;
};

class EventDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Suppression is switched off explicitly because the table below expects codes 65 and 66,
        // which suppression drops, to arrive.
        ASSERT_TRUE(events.Bind());
        events.SetSuppressed(false);
    }
    std::vector<std::string> Deliver(std::unique_ptr<CKivEventRecord> record) {
        // Throws away lines left by an earlier delivery, so the result comes from this record
        // alone.
        phone.Take();
        events.Raise(std::move(record));
        events.Process(0);
        return phone.Take();
    }

    // Declared before events, which is built on a reference to it: the phone is constructed first
    // and destroyed last.
    RecordingPhone phone;
    CKivUserAgentEvent events{phone};
};
}  // namespace

TEST_F(EventDispatch, EachCodeCallsItsCallbacksWithItsFields) {
    // Some rows do not simply mirror the record. Code 34 ignores value[0] and reports a fixed 408
    // with its text, 35 takes its port from value[1], 45 starts at text[1], and 37 and 38 each
    // make two calls whose order matters.
    const Row rows[] = {
        {11, {"OnMsgNOTIFY(t0|t1)"}},
        {12, {"OnDigitDTMF(t0|3|t1)"}},
        {13, {"OnPlayWaveDone(t0|3)"}},
        {14, {"OnTryingToUnRegister(t0)"}},
        {15, {"OnFailToUnRegister(t0)"}},
        {16, {"OnSuccessToUnRegister(t0)"}},
        {17, {"OnConnectingToRegister(t0)"}},
        {18, {"OnTryingToRegister(t0)"}},
        {19, {"OnFailToRegister(t0|10|t1)"}},
        {20, {"OnSuccessToRegister(t0)"}},
        {21, {"OnConnectingToReRegister(t0)"}},
        {22, {"OnTryingToReRegister(t0)"}},
        {23, {"OnFailToReRegister(t0|10|t1)"}},
        {24, {"OnSuccessToReRegister(t0)"}},
        {25, {"OnSuccessToHold(t0|3)"}},
        {26, {"OnTryingToHold(t0|3)"}},
        {27, {"OnFailToHold(t0|3)"}},
        {28, {"OnSuccessToUnHold(t0|3)"}},
        {29, {"OnTryingToUnHold(t0|3)"}},
        {30, {"OnFailToUnHold(t0|3)"}},
        {31, {"OnDialCallStarted(t0|3|t1|t2|t3)"}},
        {32, {"OnDialingCall(t0|3|10|t1)"}},
        {33, {"OnDialCallFailed(t0|3|10|t1|t2)"}},
        {34, {"OnDialCallFailed(t0|3|408|Request Timeout|)"}},
        {35, {"OnConnectedCall(t0|3|t1|11)"}},
        {36, {"OnHungupCall(t0|3)"}},
        {37, {"OnIncomingCallStarted(t0|t1|t2|t3|t4|t5|t6)", "OnRingToneStarted(t0|t1)"}},
        {38, {"OnRingToneEnded(t0|t1)", "OnIncomingCallEnded(t0|t1|10)"}},
        {39, {"OnIncomingDiagnostic(t0|t1|t2|10)"}},
        {40, {"OnOutgoingDiagnostic(t0|t1|t2|10)"}},
        {41, {"OnTransferCallAccepted(t0|3)"}},
        {42, {"OnTransferCallFailed(t0|3|10|t1)"}},
        {45, {"OnKivErrorMsg(t1|t2|10)"}},
        {46, {"OnAudioSessionLost(t0|3)"}},
        {47, {"OnChatContactStatus(t0|t1|10)"}},
        {48, {"OnChatSendMsgTextSuccess(t0|t1|t2|90000)"}},
        {49, {"OnChatSendMsgTextFailed(t0|t1|10|t2|t3|90000)"}},
        {50, {"OnChatSendMsgTypingSuccess(t0|t1|90000)"}},
        {51, {"OnChatSendMsgTypingFailed(t0|t1|10|t2|90000)"}},
        {52, {"OnChatRecvMsgText(t0|t1|t2|10)"}},
        {53, {"OnChatRecvMsgTypingStart(t0|t1)"}},
        {54, {"OnChatRecvMsgTypingStop(t0|t1)"}},
        {56, {"OnDetectedAMD(t0|3|10)"}},
        {57, {"OnHoldCall(t0|3)"}},
        {58, {"OnUnHoldCall(t0|3)"}},
        {61, {"OnVideoRemoteStarted(t0|3)"}},
        {62, {"OnVideoRemoteEnded(t0|3)"}},
        {63, {"OnAddCallHistory(t0|1|t1|t2|t3|90000|90100|100|1|10)"}},
        {64, {"OnNetworkReachability(1)"}},
        {65, {"OnAudioDeviceSpkVU(10)"}},
        {66, {"OnAudioDeviceMicVU(10)"}},
        {67, {"OnVoiceMailMsg(t0|10|11|12|13|14|t1)"}},
        {68, {"OnInitialized()"}},
        {69, {"OnUnInitialized()"}},
        {70, {"OnBusyLampSubscribeSuccess(t0|t1)"}},
        {71, {"OnBusyLampSubscribeFailed(t0|t1|10|t2)"}},
        {72, {"OnBusyLampContactStatus(t0|t1|10)"}},
        {75, {"OnChatSubscribeSuccess(t0|t1)"}},
        {76, {"OnChatSubscribeFailed(t0|t1|10|t2)"}},
        {77, {"OnTryingToRefresh(t0|3)"}},
        {78, {"OnFailToRefresh(t0|3)"}},
        {79, {"OnSuccessToRefresh(t0|3)"}},
        {43, {}},  // codes outside the table are dropped
        {99, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("event " + std::to_string(row.code));
        EXPECT_EQ(Deliver(FullRecord(row.code)), row.expected);
    }
}

TEST_F(EventDispatch, SmallValuesPassTheirLowEightBitsOnly) {
    const Row rows[] = {
        {kivevt::kChatRecvMsgText, {"OnChatRecvMsgText(t0|t1|t2|1)"}},
        {kivevt::kDetectedAmd, {"OnDetectedAMD(t0|3|1)"}},
        {kivevt::kVoiceMailMsg, {"OnVoiceMailMsg(t0|1|11|12|13|14|t1)"}},
    };
    for (const Row& row : rows) {
        auto record = FullRecord(row.code);
        // 0x1201 is 4609, and its low byte 0x01 gives the expected 1. The voice mail counts 11 to
        // 14 fit in eight bits anyway, so that row says nothing about masking them.
        record->value[0] = 0x1201;
        EXPECT_EQ(Deliver(std::move(record)), row.expected);
    }
}

TEST_F(EventDispatch, ErrorWithoutMessageCarriesTheFixedText) {
    // Starts from a bare record because FullRecord would put t2 in the message slot, and the text
    // looked up for code 58 would not appear.
    auto record = std::make_unique<CKivEventRecord>(kivevt::kError);
    record->value[0] = 58;
    EXPECT_EQ(Deliver(std::move(record)),
              std::vector<std::string>{"OnKivErrorMsg(|Crypto audio or video media mismatched|58)"});
}

TEST_F(EventDispatch, CallHistoryDayNumberIsStartTimeOverADay) {
    auto record = FullRecord(kivevt::kAddCallHistory);
    // The last second of day 0: 86399 / 86400 is 0, while 90000 gives 1. The duration stays 100,
    // so it is passed on from big[2] and not recomputed as 90100 - 86399 = 3701.
    record->big[0] = 86399;
    auto lines = Deliver(std::move(record));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("|86399|90100|100|0|"), std::string::npos) << lines[0];
}

TEST_F(EventDispatch, BufferEventsHandOverTheirData) {
    auto pcm = FullRecord(kivevt::kAudioRecordedPcm);
    pcm->buffer.reset(new char[160]);
    EXPECT_EQ(Deliver(std::move(pcm)), std::vector<std::string>{"OnAudioRecordedPCM(t0|3|data|11|12)"});

    // The size reported is value[0], not the 64 bytes allocated. As 10 differs from 11 * 12 * 4 =
    // 528, RecordingPhone logs the frame without reading a picture number from the buffer.
    auto remote = FullRecord(kivevt::kVideoRemoteFrame);
    remote->buffer.reset(new char[64]);
    EXPECT_EQ(Deliver(std::move(remote)), std::vector<std::string>{"OnVideoRemoteFrameRGB(t0|3|data|10|11|12)"});

    // A camera frame travels in the record's object, with its own device number and dimensions, so
    // the record's line, texts and values stay unset.
    auto device = std::make_unique<CKivEventRecord>(kivevt::kVideoDeviceFrame);
    auto frame = std::make_unique<CKivVideoFrameObject>();
    frame->device = 2;
    frame->data.reset(new unsigned char[12]);
    frame->size = 12;
    frame->width = 2;
    frame->height = 2;
    device->object = std::move(frame);
    EXPECT_EQ(Deliver(std::move(device)), std::vector<std::string>{"OnVideoDeviceFrameRGB(2|data|12|2|2)"});
}

TEST_F(EventDispatch, SuppressionDropsMeterFrameAndRecordingEventsOnly) {
    events.SetSuppressed(true);
    // Each code gets both a buffer and an object, so dropping a record has to release whichever
    // kind of payload it holds.
    for (int code : {59, 60, 65, 66, 73}) {
        auto record = FullRecord(code);
        record->buffer.reset(new char[32]);  // still released: the leak checker would tell
        record->object = std::make_unique<CKivVideoFrameObject>();
        EXPECT_TRUE(Deliver(std::move(record)).empty()) << code;
    }
    // Suppression is still on here; call events must get through it.
    EXPECT_EQ(Deliver(FullRecord(kivevt::kHungupCall)), std::vector<std::string>{"OnHungupCall(t0|3)"});
}

TEST_F(EventDispatch, RecordsKeepTheirOwnCopiesOfTexts) {
    char account[] = "alice";
    auto record = std::make_unique<CKivEventRecord>(kivevt::kSuccessToRegister);
    record->text[0] = account;
    events.Raise(std::move(record));
    // Overwrites the caller's array between Raise and Process. A record that kept the pointer
    // would deliver xxxxx.
    std::memset(account, 'x', 5);
    events.Process(0);
    EXPECT_EQ(phone.Take(), std::vector<std::string>{"OnSuccessToRegister(alice)"});
}
