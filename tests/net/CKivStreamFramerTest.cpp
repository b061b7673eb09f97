/*
 * Feeds hand-built SIP text to the framer and compares what its callback delivers with the
 * messages that went in. Most cases go through Feed, which hands over the chunks in order and
 * collects the deliveries, so a test can choose where the stream is cut. The framer keeps
 * unfinished input between calls, which is why each test starts with a fresh one. The
 * broken-framing cases call Append directly because its bool result is what they check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/CKivStreamFramer.h"

namespace {
std::string Message(const std::string& body, const char* lengthHeader = "Content-Length") {
    return "MESSAGE sip:bob@example.com SIP/2.0\r\nCall-ID: abc\r\n" + std::string(lengthHeader) + ": " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each delivered view is copied into a string, so the result does not depend on how long the
// framer keeps those bytes. The return value of Append is dropped here.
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
    // The message has 73 header bytes and 10 body bytes. The cuts fall at 20, inside the request
    // URI, and at 78, after "01234", so neither the header nor the body arrives whole.
    std::string p1 = m.substr(0, 20), p2 = m.substr(20, m.size() - 25), p3 = m.substr(m.size() - 5);
    EXPECT_TRUE(Feed(framer, {p1}).empty());
    EXPECT_TRUE(Feed(framer, {p2}).empty());
    EXPECT_EQ(Feed(framer, {p3}), std::vector<std::string>{m});
}

// RFC 5626 3.5.1: pings and pongs between messages reach the owner as they
// stand (so pings get a pong and pongs prove the flow); tiny items do not.
TEST(CKivStreamFramer, KeepAlivesAreDeliveredAsPingsAndPongsTinyItemsAreNot) {
    CKivStreamFramer framer;
    using Items = std::vector<std::string>;
    // The third chunk is four CRLFs in a row, 8 bytes, and yields a single four-byte ping rather
    // than two.
    EXPECT_EQ(Feed(framer, {"\r\n\r\n", "\r\n", "\r\n\r\n\r\n\r\n"}), (Items{"\r\n\r\n", "\r\n", "\r\n\r\n"}));
    EXPECT_EQ(framer.Buffered(), 0u);
    std::string m = Message("x");
    EXPECT_EQ(Feed(framer, {"\r\n\r\n" + m}), (Items{"\r\n\r\n", m})) << "a ping before a message";
    EXPECT_EQ(Feed(framer, {m + "\r\n" + m}), (Items{m, "\r\n", m})) << "a pong between two";
    // A CRLF inside a message is the message's own, wherever the reads cut it.
    EXPECT_EQ(Feed(framer, {m.substr(0, m.size() - 3), m.substr(m.size() - 3)}), Items{m});
    EXPECT_EQ(Feed(framer, {"A: 0\r\n\r\n"}), Items{}) << "8 bytes or less";
}

TEST(CKivStreamFramer, LengthHeaderForms) {
    for (const char* header : {"Content-Length", "content-length", "CONTENT-LENGTH", "l"}) {
        SCOPED_TRACE(header);
        CKivStreamFramer framer;
        EXPECT_EQ(Feed(framer, {Message("body", header)}).size(), 1u);
    }
}

// The limit is one message's, not one read's (RFC 3261 18.3): messages that
// arrive together are all delivered, however many.
TEST(CKivStreamFramer, EveryMessageOfALongReadIsDelivered) {
    CKivStreamFramer framer;
    // 75 header bytes and 4,970 body bytes make 5,045 for each message, so the pair is 10,090
    // bytes in a single Append.
    std::string a = Message(std::string(4970, 'a')), b = Message(std::string(4970, 'b'));
    ASSERT_GT(a.size(), 5000u);
    EXPECT_EQ(Feed(framer, {a + b}), (std::vector<std::string>{a, b})) << "two of 5,050 bytes in one write";
    // One request is 58 bytes, so 3,177 of them make 184,266 bytes in three chunks. The first cut
    // falls 26 bytes into request 1,104, which must be carried over to the next call.
    std::string options, one = "OPTIONS sip:x@y SIP/2.0\r\nCall-ID: z\r\nContent-Length: 0\r\n\r\n";
    for (int i = 0; i < 3177; ++i) options += one;
    std::vector<std::string> chunks;
    for (size_t i = 0; i < options.size(); i += 64000) chunks.push_back(options.substr(i, 64000));
    EXPECT_EQ(Feed(framer, chunks).size(), 3177u) << "pipelined requests in 64,000-byte reads";
    EXPECT_EQ(framer.Buffered(), 0u);
}

// A stream that breaks the framing cannot be resynced: the connection closes.
TEST(CKivStreamFramer, BrokenFramingIsReported) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"a message over the limit", Message(std::string(12000, 'b'))},
        {"a negative length", "MESSAGE sip:b@x SIP/2.0\r\nContent-Length: -5\r\n\r\n"},
        {"an unreadable length", "MESSAGE sip:b@x SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"no length", "MESSAGE sip:b@x SIP/2.0\r\nCall-ID: a\r\n\r\nhello"},
        {"an endless header line", "MESSAGE sip:b@x SIP/2.0\r\nX: " + std::string(10500, 'x')},
        {"garbage", std::string(12000, '\x01')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKivStreamFramer framer;
        bool ok = true;
        // Pieces of 1,400 bytes let the fault show up in a later call than the first. The loop
        // stops at the first refusal, so ok stays true only if no piece was refused.
        for (size_t i = 0; i < c.text.size() && ok; i += 1400)
            ok = framer.Append(c.text.data() + i, std::min<size_t>(1400, c.text.size() - i), [](std::string_view) {});
        EXPECT_FALSE(ok);
    }
    CKivStreamFramer framer;
    EXPECT_TRUE(framer.Append("MESSAGE sip:b@x SIP/2.0\r\nX: partial", 36, [](std::string_view) {}))
        << "an unfinished header is not yet a fault";
}
