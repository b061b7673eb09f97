// Messages, presence and the busy lamp field against sipp playing presence
// and dialog-event servers and message senders, on loopback, through the
// public interface only.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "api/RecordingPhone.h"
#include "integration/Sipp.h"
#include "support/LoopbackSocket.h"

namespace {
// Holds one initialized engine. Each test starts sipp in the role it needs and points the account
// at sipp's port. Results are read from two sides: the engine's event log and sipp's exit status.
class SippChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/sipp", X_OK) != 0) GTEST_SKIP() << "sipp (sip-tester) is not installed; scripts/setup installs it";
        ASSERT_EQ(phone.Initialize(), 1);
    }
    // Listen port 0 serves the tests in which the engine sends first. When sipp starts the
    // exchange it needs a port known in advance, so that test passes a real one.
    bool AddAccount(int listenPort, int proxyPort) {
        return phone.AddAccountSIP("office", 0, "127.0.0.1", static_cast<unsigned>(listenPort), "Front Desk", "100",
                                   "100", "secret", "example.com", "127.0.0.1", static_cast<unsigned>(proxyPort)) == 1;
    }
    bool Logged(const std::string& prefix, int timeoutMs = 10000) { return phone.WaitFor(prefix, timeoutMs); }

    RecordingPhone phone;
};
}  // namespace

TEST_F(SippChatTest, PresenceServerChallengesThenReportsEachStatus) {
    int serverPort = FreeUdpTcpPort();
    // The 2 is the number of scenario runs sipp handles before it ends, so Wait() cannot return 0
    // after the first one alone.
    Sipp server("presence-server.xml", serverPort, false, "", 2);
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(AddAccount(0, serverPort));
    // The contact is added before the account registers, and the wait for the successful
    // subscription comes after both.
    ASSERT_EQ(phone.ChatAddContact("office", "bob", 1), 1);
    ASSERT_EQ(phone.RegisterAccountSIP("office", 3600), 1);
    ASSERT_TRUE(Logged("OnChatSubscribeSuccess(office|bob)")) << ::testing::PrintToString(phone.log);
    // open, closed+away, open+busy, closed
    for (const char* status : {"OnChatContactStatus(office|bob|0)", "OnChatContactStatus(office|bob|2)",
                               "OnChatContactStatus(office|bob|4)", "OnChatContactStatus(office|bob|1)"})
        ASSERT_TRUE(Logged(status)) << status << ::testing::PrintToString(phone.log);
    // Must come before the wait for the server: its scenario includes the unsubscribe, so sipp
    // would not finish while the contact is still there.
    ASSERT_EQ(phone.ChatRemoveContact("office", "bob"), 1);
    EXPECT_EQ(server.Wait(), 0) << "digest valid, every NOTIFY answered, unsubscribed with Expires 0";
    EXPECT_EQ(phone.ChatFindContact("office", "bob"), 0);
}

TEST_F(SippChatTest, DialogEventServerLightsTheLamp) {
    int serverPort = FreeUdpTcpPort();
    Sipp server("dialog-server.xml", serverPort, false, "", 2);
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(AddAccount(0, serverPort));
    ASSERT_EQ(phone.BusyLampAddContact("office", "201"), 1);
    ASSERT_EQ(phone.RegisterAccountSIP("office", 3600), 1);
    ASSERT_TRUE(Logged("OnBusyLampSubscribeSuccess(office|201)")) << ::testing::PrintToString(phone.log);
    // early, confirmed, confirmed with an attribute on <state>, terminated, unknown, no dialog (idle)
    std::vector<std::string> expected;
    // Status 2 is expected twice in a row and 0 comes back at the end. Waiting for each line by
    // prefix could take an old line for a new one, so the test compares the whole sequence, 4, 2,
    // 2, 0, 1, 0, in order.
    for (int status : {4, 2, 2, 0, 1, 0}) expected.push_back("OnBusyLampContactStatus(office|201|" + std::to_string(status) + ")");
    auto statuses = [&] {
        std::vector<std::string> seen;
        for (const std::string& line : phone.log)
            if (line.rfind("OnBusyLampContactStatus", 0) == 0) seen.push_back(line);
        return seen;
    };
    // Pumps until as many lines as expected have arrived, for at most 100 rounds of 100 ms, about
    // 10 seconds. If some are missing the comparison below fails and shows both lists.
    for (int waited = 0; statuses().size() < expected.size() && waited < 100; ++waited) phone.Pump(100);
    EXPECT_EQ(statuses(), expected);
    // The stored status must equal the last one reported, the 0 at the end of the sequence.
    EXPECT_EQ(phone.BusyLampGetContactStatus("office", "201"), 0);
    ASSERT_EQ(phone.BusyLampRemoveContact("office", "201"), 1);
    EXPECT_EQ(server.Wait(), 0) << "credentials on the second SUBSCRIBE, NOTIFYs answered, unsubscribed";
}

TEST_F(SippChatTest, ReceivedMessagesTypingAndOddBodies) {
    int enginePort = FreeUdpTcpPort();
    int senderPort = FreeUdpTcpPort();
    ASSERT_TRUE(AddAccount(enginePort, senderPort));
    ASSERT_EQ(phone.ChatAddContact("office", "carol", 0), 1);
    // The target address makes sipp the side that sends first, here to the engine's port.
    Sipp sender("message-sender.xml", senderPort, false, "127.0.0.1:" + std::to_string(enginePort));
    // Nothing is pumped while this waits, so the engine has to answer the messages without the
    // test's help. The events are collected by the pump that follows.
    EXPECT_EQ(sender.Wait(), 0) << "texts and notices answered 200, the retransmission too; the others 415";
    phone.Pump(300);
    // The whole log is compared, OnInitialized included, so an extra event fails the test just as
    // a missing one does.
    EXPECT_EQ(phone.log, (std::vector<std::string>{"OnInitialized()", "OnChatRecvMsgTypingStart(office|carol)",
                                                   "OnChatRecvMsgText(office|carol|Are you free at three?\r\n|1)",
                                                   "OnChatRecvMsgTypingStop(office|carol)"}))
        << "the body as sent (sipp ends it with a line break); one text for the retransmission; nothing for a "
           "missing or binary content type (refused)";
}

TEST_F(SippChatTest, ChallengedMessageAndTypingNoticeAreResentWithCredentials) {
    int proxyPort = FreeUdpTcpPort();
    Sipp proxy("message-challenger.xml", proxyPort, false);
    ASSERT_TRUE(proxy.Started());
    ASSERT_TRUE(AddAccount(0, proxyPort));
    // The last argument, 7 here and 8 for the typing notice, comes back at the end of the success
    // event and ties the result to its request.
    ASSERT_EQ(phone.ChatSendMessageText("office", "bob", "Lunch at noon", 0, 7), 1);
    ASSERT_TRUE(Logged("OnChatSendMsgTextSuccess(office|bob|Lunch at noon|7)")) << ::testing::PrintToString(phone.log);
    // Sent only after the text has succeeded, so the proxy gets the two requests in the order its
    // scenario expects.
    ASSERT_EQ(phone.ChatSendMessageTyping("office", "bob", 8), 1);
    ASSERT_TRUE(Logged("OnChatSendMsgTypingSuccess(office|bob|8)")) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(proxy.Wait(), 0) << "proxy credentials on the text, a valid digest on the typing notice";
}
