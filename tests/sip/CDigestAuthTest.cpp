/*
 * Checks digest authentication for SIP requests, from the bare hash functions up to complete
 * answer headers. Challenge builds and parses a response carrying the wanted challenge header, the
 * answer object turns it into an authorization header, and Param picks single values out of that
 * for comparison. Expected responses are either fixed example values or recomputed here from their
 * parts, using the client nonce read back from the header. Both answer classes keep state between
 * calls, the nonce count above all, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sip/CDigestAuth.h"
#include "sip/CSIPPacket.h"

namespace {
// The header text goes in without its final line break, which is added here; several headers can
// be passed by joining them with \r\n.
CSIPPacket Challenge(int status, const char* header) {
    std::string text = "SIP/2.0 " + std::to_string(status) +
                       " Challenge\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
                       "To: <sip:a@b>;tag=2\r\nCall-ID: x@y\r\nCSeq: 1 REGISTER\r\n" +
                       header + "\r\nContent-Length: 0\r\n\r\n";
    CSIPPacket p;
    // ASSERT_TRUE works only in functions returning void, so a parse failure is recorded and the
    // packet is returned anyway.
    EXPECT_TRUE(p.Parse(text.c_str()));
    return p;
}

// Returns the first match, with or without quotes and up to the next quote or comma. The name may
// match inside a longer one, so asking for "nonce" relies on it standing before "cnonce".
// "<absent>" keeps a parameter that is not there apart from an empty one.
std::string Param(const std::string& header, const char* name) {
    std::smatch m;
    std::regex re(std::string(name) + "=\"?([^\",]*)\"?");
    return std::regex_search(header, m, re) ? m[1].str() : std::string("<absent>");
}
}  // namespace

TEST(CDigestAuth, Rfc2617ExampleResponse) {
    // The fields are given in the order realm, nonce, opaque, qop and algorithm.
    CDigestChallenge challenge{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                               "5ccc069c403ebaf9f0171e9517f40e41", "auth", "MD5"};
    EXPECT_STREQ(kivdigest::Response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                     challenge, "0a4f113b", "00000001"),
                 "6629fae49393a05397450978507c4ef1");
    EXPECT_STREQ(kivdigest::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CDigestAuth, WithoutQopTheHeaderHasNoClientNonce) {
    CDigestAuth auth;
    CDigestAnswer answer;
    // The request is given as method, user, password, URI and body.
    ASSERT_TRUE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\", opaque=\"o\""),
                                     {"REGISTER", "100", "secret", "sip:pbx.example.com", ""}, answer));
    std::string h(answer.authorization);
    EXPECT_TRUE(answer.proxyAuthorization.IsEmpty());
    // rfind with position 0 can match only at the start, so this tests the prefix, including the
    // order of the parameters.
    EXPECT_EQ(h.rfind("Digest username=\"100\", realm=\"pbx\", nonce=\"n1\", uri=\"sip:pbx.example.com\", response=\"", 0),
              0u)
        << h;
    CKivString ha1 = kivdigest::Md5Hex("100:pbx:secret"), ha2 = kivdigest::Md5Hex("REGISTER:sip:pbx.example.com");
    // Without qop the response covers just the first hash, the nonce and the second hash; neither
    // a count nor a client nonce goes in.
    CKivString expected = kivdigest::Md5Hex(ha1 + ":n1:" + ha2);
    EXPECT_EQ(Param(h, "response"), std::string(expected));
    EXPECT_NE(h.find(", algorithm=MD5, opaque=\"o\""), std::string::npos) << h;
    EXPECT_EQ(Param(h, "cnonce"), "<absent>");
    EXPECT_EQ(Param(h, "qop"), "<absent>");
    EXPECT_EQ(Param(h, " nc"), "<absent>");
    // The count moves only when qop is used, as only then is it sent.
    EXPECT_EQ(auth.GetNonceCount(), 0);
}

// RFC 7616 3.4: nc is eight hexadecimal digits counted per nonce; RFC 3261
// 22.4: the digest URI is the Request-URI.
TEST(CDigestAuth, QopListsAnswerAuthAndTheCountFollowsTheNonce) {
    CDigestAuth auth;
    CDigestAnswer answer;
    const char* uri = "sip:100@pbx.example.com:5070;transport=udp";
    std::vector<std::string> counts;
    // Three answers to n1 count 1, 2, 3, and n2 starts again at 1. Returning to n1 also gives 1,
    // because the count of an earlier nonce is not kept.
    for (const char* nonce : {"n1", "n1", "n1", "n2", "n1"}) {
        std::string header = std::string("WWW-Authenticate: Digest realm=\"pbx\", nonce=\"") + nonce + "\", qop=\"auth-int,auth\"";
        ASSERT_TRUE(auth.AnswerChallenge(Challenge(401, header.c_str()), {"REGISTER", "100", "secret", uri, ""}, answer));
        counts.push_back(Param(std::string(answer.authorization), " nc"));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"00000001", "00000002", "00000003", "00000001", "00000001"}));
    // Keeps the last n1 answer, whose count is 00000001, because the loop below overwrites answer
    // while the response check at the end still needs it.
    std::string a(answer.authorization);
    EXPECT_EQ(Param(a, "qop"), "auth") << "auth is preferred to auth-int";
    EXPECT_EQ(Param(a, "uri"), uri) << "the Request-URI, not its host alone";
    // Fifteen answers to a fresh nonce bring the count to 15, the first run here that ends in a
    // hexadecimal letter.
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"p\", nonce=\"x\", qop=\"auth\""),
                                         {"REGISTER", "100", "secret", uri, ""}, answer));
    EXPECT_EQ(Param(std::string(answer.authorization), " nc"), "0000000f") << "hexadecimal";
    // The client nonce is chosen by the class, so it must be read back before the response can be
    // recomputed.
    std::string cnonce = Param(a, "cnonce");
    ASSERT_NE(cnonce, "<absent>");
    CKivString ha1 = kivdigest::Md5Hex("100:pbx:secret"), ha2 = kivdigest::Md5Hex((std::string("REGISTER:") + uri).c_str());
    CKivString expected = kivdigest::Md5Hex(ha1 + ":n1:00000001:" + cnonce.c_str() + ":auth:" + ha2);
    EXPECT_EQ(Param(a, "response"), std::string(expected));
}

// RFC 7616 3.9.1. For SHA-512-256 the hash is checked with the FIPS 180-4
// example and the response with the inputs of RFC 7616 3.9.2 (the user name in
// its UTF-8 octets): the RFC's printed response and userhash do not follow
// from those inputs, and the value here is what Python's hashlib gives.
TEST(CDigestAuth, Rfc7616ExampleResponses) {
    struct Case {
        const char* algorithm;
        const char* user;
        const char* realm;
        const char* password;
        const char* uri;
        const char* nonce;
        const char* cnonce;
        const char* response;
    } cases[] = {
        {"MD5", "Mufasa", "http-auth@example.org", "Circle of Life", "/dir/index.html",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", "/dir/index.html",
         "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"SHA-512-256", "J\xc3\xa4s\xc3\xb8n Doe", "api@example.org", "Secret, or not?", "/doe.json",
         "5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK", "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v",
         "3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05db9d95eeb1cec68a5"},
    };
    EXPECT_STREQ(kivdigest::Hash("SHA-512-256", "abc"), "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        // The opaque value is left empty, as it is only echoed in the header and does not enter
        // the response.
        CDigestChallenge challenge{c.realm, c.nonce, "", "auth", c.algorithm};
        EXPECT_STREQ(kivdigest::Response(c.user, c.realm, c.password, "GET", c.uri, challenge, c.cnonce, "00000001"),
                     c.response);
    }
    // The -sess forms hash the first part again with the nonces (RFC 7616 3.4.2).
    CDigestChallenge sess{"r", "n", "", "auth", "SHA-256-sess"};
    CKivString ha1 = kivdigest::Hash("SHA-256", kivdigest::Hash("SHA-256", "u:r:p") + ":n:c");
    CKivString ha2 = kivdigest::Hash("SHA-256", "INVITE:sip:a@b");
    // The algorithm name with -sess changes only how the first hash is built; the second hash and
    // the final one use plain SHA-256.
    EXPECT_STREQ(kivdigest::Response("u", "r", "p", "INVITE", "sip:a@b", sess, "c", "00000001"),
                 kivdigest::Hash("SHA-256", ha1 + ":n:00000001:c:auth:" + ha2));
    EXPECT_STREQ(kivdigest::Hash("SHA-1", "x"), "") << "an algorithm we do not know";
}

// Several challenges in one answer: the strongest we know is answered; one
// offering only auth-int is answered with the body's hash; unknown ones not at all.
TEST(CDigestAuth, StrongestChallengeAndAuthInt) {
    CDigestAuth auth;
    CDigestAnswer answer;
    // The strongest challenge stands in the middle, so taking simply the first or the last would
    // fail. The nonce b shows which one was answered.
    ASSERT_TRUE(auth.AnswerChallenge(
        Challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"a\", algorithm=MD5, qop=\"auth\"\r\n"
                       "WWW-Authenticate: Digest realm=\"r\", nonce=\"b\", algorithm=SHA-256, qop=\"auth\"\r\n"
                       "WWW-Authenticate: Digest realm=\"r\", nonce=\"c\", algorithm=SHA-1, qop=\"auth\""),
        {"REGISTER", "100", "pw", "sip:example.com", ""}, answer));
    std::string h(answer.authorization);
    EXPECT_NE(h.find("algorithm=SHA-256"), std::string::npos) << h;
    EXPECT_EQ(Param(h, "nonce"), "b");
    // A SHA-256 hash has 32 bytes and so 64 hexadecimal digits; MD5 would give 32.
    EXPECT_EQ(Param(h, "response").size(), 64u);

    ASSERT_TRUE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"d\", qop=\"auth-int\""),
                                     {"MESSAGE", "100", "pw", "sip:bob@example.com", "hello"}, answer));
    h = std::string(answer.authorization);
    EXPECT_EQ(Param(h, "qop"), "auth-int");
    CDigestChallenge integrity{"r", "d", "", "auth-int", "MD5"};
    // Recomputed with the body "hello" as last argument. Nonce d is new, so the count is 1.
    EXPECT_EQ(Param(h, "response"),
              std::string(kivdigest::Response("100", "r", "pw", "MESSAGE", "sip:bob@example.com", integrity,
                                              Param(h, "cnonce").c_str(), "00000001", "hello")));
    EXPECT_FALSE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"e\", algorithm=SHA-1"),
                                      {"REGISTER", "100", "pw", "sip:example.com", ""}, answer));
    // A qop list without a known value is refused; the answer does not fall back to the form
    // without qop.
    EXPECT_FALSE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"f\", qop=\"auth-conf\""),
                                      {"REGISTER", "100", "pw", "sip:example.com", ""}, answer));
    CSIPPacket stale = Challenge(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"g\", stale=TRUE");
    EXPECT_TRUE(stale.Msg().challengeStale);
}

TEST(CDigestAuth, ProxyChallengeFillsProxyAuthorization) {
    CDigestAuth auth;
    CDigestAnswer answer;
    ASSERT_TRUE(auth.AnswerChallenge(Challenge(407, "Proxy-Authenticate: Digest realm=\"p\", nonce=\"x\""),
                                     {"INVITE", "100", "pw", "sip:200@pbx", ""}, answer));
    // A 407 fills only the proxy field, as a 401 fills only the other one, so the caller can send
    // whichever is not empty.
    EXPECT_TRUE(answer.authorization.IsEmpty());
    EXPECT_EQ(std::string(answer.proxyAuthorization).rfind("Digest ", 0), 0u);
    // The challenge is fine here; the request URI cannot be parsed, and that alone makes the
    // answer fail.
    EXPECT_FALSE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"p\", nonce=\"x\""),
                                      {"INVITE", "100", "pw", "\"broken <sip:", ""}, answer));
}

TEST(CDigestAuthINVITE, StoredChallengeAnswersLaterRequests) {
    CDigestAuthINVITE auth;
    CDigestAnswer answer;
    // Nothing has been remembered yet, so there is no challenge to answer.
    EXPECT_FALSE(auth.AnswerStored("BYE", "sip:200@pbx", answer));
    ASSERT_TRUE(auth.AnswerAndRemember(
        Challenge(407, "Proxy-Authenticate: Digest realm=\"p\", nonce=\"x\", qop=\"auth\", opaque=\"op\""),
        {"INVITE", "100", "pw", "sip:200@pbx:5060", ""}, answer));
    EXPECT_EQ(Param(std::string(answer.proxyAuthorization), "uri"), "sip:200@pbx") << "normalised, port 5060 dropped";
    struct Case {
        const char* uri;
        const char* digestUri;
    };
    // The default port 5060 is dropped from the digest URI, while 5070 stays because it is part of
    // the address.
    for (Case c : {Case{"sip:200@10.0.0.5:5060", "sip:200@10.0.0.5"}, Case{"sip:200@10.0.0.5:5070", "sip:200@10.0.0.5:5070"}}) {
        // Only method and URI are passed; user, password and challenge come from the remembered
        // INVITE.
        ASSERT_TRUE(auth.AnswerStored("BYE", c.uri, answer));
        std::string h(answer.proxyAuthorization);
        EXPECT_EQ(Param(h, "uri"), c.digestUri);
        EXPECT_EQ(Param(h, "opaque"), "op");
    }
    // The INVITE and the two BYE requests share one nonce, so the count has reached 3.
    EXPECT_EQ(Param(std::string(answer.proxyAuthorization), " nc"), "00000003");
    // Drops the stored challenge together with its count, so later requests go unanswered until a
    // new challenge is remembered.
    auth.Forget();
    EXPECT_FALSE(auth.AnswerStored("BYE", "sip:200@pbx", answer));
    EXPECT_EQ(auth.GetNonceCount(), 0);
}
