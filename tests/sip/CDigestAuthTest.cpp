#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sip/CDigestAuth.h"
#include "sip/CSIPPacket.h"

namespace {
CSIPPacket Challenge(int status, const char* header) {
    std::string text = "SIP/2.0 " + std::to_string(status) +
                       " Challenge\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
                       "To: <sip:a@b>;tag=2\r\nCall-ID: x@y\r\nCSeq: 1 REGISTER\r\n" +
                       header + "\r\nContent-Length: 0\r\n\r\n";
    CSIPPacket p;
    EXPECT_TRUE(p.Parse(text.c_str()));
    return p;
}

std::string Param(const std::string& header, const char* name) {
    std::smatch m;
    std::regex re(std::string(name) + "=\"?([^\",]*)\"?");
    return std::regex_search(header, m, re) ? m[1].str() : std::string("<absent>");
}
}  // namespace

TEST(CDigestAuth, Rfc2617ExampleResponse) {
    CDigestChallenge challenge{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                               "5ccc069c403ebaf9f0171e9517f40e41", "auth"};
    EXPECT_STREQ(kivdigest::Response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                     challenge, "0a4f113b", "00000001"),
                 "6629fae49393a05397450978507c4ef1");
    EXPECT_STREQ(kivdigest::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CDigestAuth, WithoutQopTheHeaderHasNoClientNonce) {
    CDigestAuth auth;
    CDigestAnswer answer;
    ASSERT_TRUE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\", opaque=\"o\""),
                                     {"REGISTER", "100", "secret", "sip:pbx.example.com"}, answer));
    std::string h(answer.authorization);
    EXPECT_TRUE(answer.proxyAuthorization.IsEmpty());
    EXPECT_EQ(h.rfind("Digest username=\"100\", realm=\"pbx\", nonce=\"n1\", uri=\"sip:pbx.example.com\", response=\"", 0),
              0u)
        << h;
    CKivString ha1 = kivdigest::Md5Hex("100:pbx:secret"), ha2 = kivdigest::Md5Hex("REGISTER:sip:pbx.example.com");
    CKivString expected = kivdigest::Md5Hex(ha1 + ":n1:" + ha2);
    EXPECT_EQ(Param(h, "response"), std::string(expected));
    EXPECT_NE(h.find(", algorithm=MD5, opaque=\"o\""), std::string::npos) << h;
    EXPECT_EQ(Param(h, "cnonce"), "<absent>");
    EXPECT_EQ(Param(h, "qop"), "<absent>");
    EXPECT_EQ(Param(h, " nc"), "<absent>");
    EXPECT_EQ(auth.GetNonceCount(), 0);
}

TEST(CDigestAuth, QopListsAnswerAuthAndTheCountGrows) {
    CDigestAuth auth;
    CDigestAnswer first, second;
    ASSERT_TRUE(auth.AnswerChallenge(
        Challenge(401, "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\", qop=\"auth-int,auth\""),
        {"REGISTER", "100", "secret", "sip:100@pbx.example.com:5070;transport=udp"}, first));
    ASSERT_TRUE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n2\", qop=\"auth\""),
                                     {"REGISTER", "100", "secret", "sip:pbx.example.com"}, second));
    std::string a(first.authorization), b(second.authorization);
    EXPECT_EQ(Param(a, "qop"), "auth");
    EXPECT_EQ(Param(a, " nc"), "00000001");
    EXPECT_EQ(Param(b, " nc"), "00000002") << "the count is not reset by a new nonce";
    EXPECT_EQ(Param(a, "uri"), "sip:pbx.example.com") << "the host alone";
    std::string cnonce = Param(a, "cnonce");
    ASSERT_NE(cnonce, "<absent>");
    CKivString ha1 = kivdigest::Md5Hex("100:pbx:secret"), ha2 = kivdigest::Md5Hex("REGISTER:sip:pbx.example.com");
    CKivString expected = kivdigest::Md5Hex(ha1 + ":n1:00000001:" + cnonce.c_str() + ":auth:" + ha2);
    EXPECT_EQ(Param(a, "response"), std::string(expected));
}

TEST(CDigestAuth, ProxyChallengeFillsProxyAuthorization) {
    CDigestAuth auth;
    CDigestAnswer answer;
    ASSERT_TRUE(auth.AnswerChallenge(Challenge(407, "Proxy-Authenticate: Digest realm=\"p\", nonce=\"x\""),
                                     {"INVITE", "100", "pw", "sip:200@pbx"}, answer));
    EXPECT_TRUE(answer.authorization.IsEmpty());
    EXPECT_EQ(std::string(answer.proxyAuthorization).rfind("Digest ", 0), 0u);
    EXPECT_FALSE(auth.AnswerChallenge(Challenge(401, "WWW-Authenticate: Digest realm=\"p\", nonce=\"x\""),
                                      {"INVITE", "100", "pw", "\"broken <sip:"}, answer));
}

TEST(CDigestAuthINVITE, StoredChallengeAnswersLaterRequests) {
    CDigestAuthINVITE auth;
    CDigestAnswer answer;
    EXPECT_FALSE(auth.AnswerStored("BYE", "sip:200@pbx", answer));
    ASSERT_TRUE(auth.AnswerAndRemember(
        Challenge(407, "Proxy-Authenticate: Digest realm=\"p\", nonce=\"x\", qop=\"auth\", opaque=\"op\""),
        {"INVITE", "100", "pw", "sip:200@pbx:5060"}, answer));
    EXPECT_EQ(Param(std::string(answer.proxyAuthorization), "uri"), "sip:200@pbx") << "normalised, port 5060 dropped";
    struct Case {
        const char* uri;
        const char* digestUri;
    };
    for (Case c : {Case{"sip:200@10.0.0.5:5060", "sip:200@10.0.0.5"}, Case{"sip:200@10.0.0.5:5070", "sip:200@10.0.0.5:5070"}}) {
        ASSERT_TRUE(auth.AnswerStored("BYE", c.uri, answer));
        std::string h(answer.proxyAuthorization);
        EXPECT_EQ(Param(h, "uri"), c.digestUri);
        EXPECT_EQ(Param(h, "opaque"), "op");
    }
    EXPECT_EQ(Param(std::string(answer.proxyAuthorization), " nc"), "00000003");
    auth.Forget();
    EXPECT_FALSE(auth.AnswerStored("BYE", "sip:200@pbx", answer));
    EXPECT_EQ(auth.GetNonceCount(), 0);
}
