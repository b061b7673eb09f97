#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/CKivStreamFramer.h"

namespace {
std::string Message(const std::string& body, const char* lengthHeader = "Content-Length") {
    return "MESSAGE sip:bob@example.com SIP/2.0\r\nCall-ID: abc\r\n" + std::string(lengthHeader) + ": " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> Feed(CKivStreamFramer& framer, const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const std::string& chunk : chunks)
        framer.Append(chunk.data(), chunk.size(), [&](std::string_view m) { out.emplace_back(m); });
    return out;
}
}  // namespace

TEST(CKivStreamFramer, TwoMessagesInOneSegmentAreTwoDeliveries) {
    CKivStreamFramer framer;
    std::string a = Message("hello"), b = Message("");
    EXPECT_EQ(Feed(framer, {a + b}), (std::vector<std::string>{a, b}));
    EXPECT_EQ(framer.Buffered(), 0u);
}

TEST(CKivStreamFramer, MessageSplitOverThreeSegmentsIsDeliveredOnceAfterTheLast) {
    CKivStreamFramer framer;
    std::string m = Message("0123456789");
    std::string p1 = m.substr(0, 20), p2 = m.substr(20, m.size() - 25), p3 = m.substr(m.size() - 5);
    EXPECT_TRUE(Feed(framer, {p1}).empty());
    EXPECT_TRUE(Feed(framer, {p2}).empty());
    EXPECT_EQ(Feed(framer, {p3}), std::vector<std::string>{m});
}

TEST(CKivStreamFramer, KeepAlivesAndTinyItemsAreNotDelivered) {
    CKivStreamFramer framer;
    EXPECT_TRUE(Feed(framer, {"\r\n\r\n", "\r\n\r\n\r\n\r\n"}).empty());
    EXPECT_EQ(framer.Buffered(), 0u);
    std::string m = Message("x");
    EXPECT_EQ(Feed(framer, {"\r\n\r\n" + m}), std::vector<std::string>{m}) << "a keep-alive before a message";
    EXPECT_EQ(Feed(framer, {"\r\n" + m}), std::vector<std::string>{m}) << "a lone CRLF is stripped from the item";
    EXPECT_TRUE(Feed(framer, {"A: 0\r\n\r\n"}).empty()) << "8 bytes or less";
}

TEST(CKivStreamFramer, LengthHeaderFormsAndAbsence) {
    struct Case {
        const char* header;
        bool delivered;
    };
    for (Case c : {Case{"Content-Length", true}, Case{"content-length", true}, Case{"CONTENT-LENGTH", true},
                   Case{"l", true}, Case{"X-Content-Length", false}}) {
        SCOPED_TRACE(c.header);
        CKivStreamFramer framer;
        auto out = Feed(framer, {Message("body", c.header)});
        EXPECT_EQ(out.size(), c.delivered ? 1u : 0u);
    }
}

TEST(CKivStreamFramer, OverflowDiscardsEverythingBuffered) {
    CKivStreamFramer framer;
    std::string big = Message(std::string(12000, 'b'));
    std::vector<std::string> chunks;
    for (size_t i = 0; i < big.size(); i += 1400) chunks.push_back(big.substr(i, 1400));
    EXPECT_TRUE(Feed(framer, chunks).empty());
    EXPECT_LT(framer.Buffered(), CKivStreamFramer::kLimit);
    std::string next = Message("after");
    EXPECT_EQ(Feed(framer, {next}).size(), 1u) << "the connection recovers with the next whole message";
}

TEST(CKivStreamFramer, GarbageNeverGrowsPastTheLimit) {
    CKivStreamFramer framer;
    std::string noise(997, '\x01');
    for (int i = 0; i < 500; ++i) {
        Feed(framer, {noise, "\r\n\r\n", "Content-Length: 99999999999999999999\r\n\r\n"});
        ASSERT_LT(framer.Buffered(), CKivStreamFramer::kLimit);
    }
}
