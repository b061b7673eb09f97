#include <gtest/gtest.h>

#include <vector>

#include "media/CKivCryptoMedia.h"
#include "media/CKivLibSRTP.h"

namespace {
std::vector<unsigned char> Rtp(uint16_t sequence, unsigned char fill = 0x5A) {
    std::vector<unsigned char> d(12 + 160, fill);
    d[0] = 0x80;
    d[1] = 0;
    d[2] = static_cast<unsigned char>(sequence >> 8);
    d[3] = static_cast<unsigned char>(sequence);
    for (int i = 4; i < 12; ++i) d[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    return d;
}
}  // namespace

TEST(CKivCryptoMedia, KeysAreFortyCharactersOfThirtyBytes) {
    CKivString a = kivcrypto::NewKeyText(), b = kivcrypto::NewKeyText();
    EXPECT_EQ(a.GetLength(), 40);
    EXPECT_FALSE(a.IsEqual(b));
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(kivcrypto::DecodeKey(a, bytes));
    EXPECT_EQ(bytes.size(), 30u);
    EXPECT_FALSE(kivcrypto::DecodeKey("short", bytes));
    EXPECT_FALSE(kivcrypto::DecodeKey("", bytes));
}

TEST(CKivCryptoMedia, PeerKeySwitchesANonStrictCallToSrtp) {
    CKivCryptoMedia settings;  // CryptoMediaNONE(0)
    EXPECT_TRUE(kivcrypto::LocalKeyText(settings).IsEmpty());
    settings.remoteSrtp = 1;
    CKivString key = kivcrypto::LocalKeyText(settings);
    EXPECT_EQ(key.GetLength(), 40);
    EXPECT_EQ(settings.localSrtp, 1);
    EXPECT_STREQ(kivcrypto::LocalKeyText(settings), key) << "generated once, then kept";

    struct Case {
        int strict, local, remote;
        bool matches;
    };
    for (Case c : {Case{1, 1, 0, false}, Case{1, 0, 1, false}, Case{1, 1, 1, true}, Case{0, 1, 0, true},
                   Case{1, 1, -1, true}}) {
        CKivCryptoMedia s;
        s.strict = c.strict;
        s.localSrtp = c.local;
        s.remoteSrtp = c.remote;
        EXPECT_EQ(kivcrypto::MediaCryptoMatches(s), c.matches) << c.strict << c.local << c.remote;
    }
}

TEST(CKivLibSRTP, RoundTripReplayAndTampering) {
    CKivString aliceKey = kivcrypto::NewKeyText(), bobKey = kivcrypto::NewKeyText();
    CKivLibSRTP alice, bob;
    ASSERT_TRUE(alice.SetKeys(aliceKey, bobKey));
    ASSERT_TRUE(bob.SetKeys(bobKey, aliceKey));
    std::vector<unsigned char> plain = Rtp(1), packet = plain;
    ASSERT_TRUE(alice.Protect(packet));
    EXPECT_EQ(packet.size(), plain.size() + 10) << "an 80-bit tag";
    EXPECT_NE(std::vector<unsigned char>(packet.begin() + 12, packet.begin() + 172),
              std::vector<unsigned char>(plain.begin() + 12, plain.end()));
    std::vector<unsigned char> replay = packet;
    ASSERT_TRUE(bob.Unprotect(packet));
    EXPECT_EQ(packet, plain);
    EXPECT_FALSE(bob.Unprotect(replay)) << "a replayed packet is dropped";

    std::vector<unsigned char> tampered = Rtp(2);
    ASSERT_TRUE(alice.Protect(tampered));
    tampered[20] ^= 1;
    EXPECT_FALSE(bob.Unprotect(tampered));
    std::vector<unsigned char> next = Rtp(3);
    ASSERT_TRUE(alice.Protect(next));
    EXPECT_TRUE(bob.Unprotect(next)) << "the session survives a bad packet";

    CKivLibSRTP plainOnly;  // no keys: nothing is protected or unprotected
    std::vector<unsigned char> p = Rtp(4);
    EXPECT_FALSE(plainOnly.Protect(p));
    EXPECT_FALSE(plainOnly.HasRemoteKey());
}
