#include <gtest/gtest.h>

#include <vector>

#include "media/CKivCryptoMedia.h"
#include "media/CKivLibSRTP.h"
#include "StreamingLine.h"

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

// A re-INVITE repeats the same keys: the sessions go on, so a peer that kept
// its own (rollover counter and all) still reads us after the sequence wrap
// (RFC 4568 7.1.4, RFC 3711 3.3.1). A changed key starts a new session.
TEST(CKivLibSRTP, UnchangedKeysKeepTheirSessionsAcrossTheSequenceWrap) {
    CKivString aliceKey = kivcrypto::NewKeyText(), bobKey = kivcrypto::NewKeyText();
    CKivLibSRTP alice, bob;
    ASSERT_TRUE(alice.SetKeys(aliceKey, bobKey));
    ASSERT_TRUE(bob.SetKeys(bobKey, aliceKey));
    uint16_t sequence = 65530;
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i, ++sequence) {
            std::vector<unsigned char> plain = Rtp(sequence), packet = plain;
            ASSERT_TRUE(alice.Protect(packet));
            ASSERT_TRUE(bob.Unprotect(packet)) << "sequence " << sequence;
            ASSERT_EQ(packet, plain);
        }
    };
    send(10);  // across the wrap: both rollover counters are 1 now
    bool changed = true;
    ASSERT_TRUE(alice.SetKeys(aliceKey, bobKey, &changed));  // a re-INVITE with the same keys
    EXPECT_FALSE(changed);
    send(10);  // bob kept his session: alice's must still count rollover 1

    CKivString newKey = kivcrypto::NewKeyText();
    ASSERT_TRUE(alice.SetKeys(newKey, bobKey, &changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(alice.HasLocalKey());
    EXPECT_FALSE(alice.SetKeys("not a key", bobKey, &changed)) << "a key that does not decode";
    EXPECT_TRUE(changed);
    EXPECT_FALSE(alice.HasLocalKey()) << "that side is off, not left on the old key";
    EXPECT_TRUE(alice.HasRemoteKey());
}

// On the line: the same keys again leave the stream as it is; a new key of
// ours starts a new stream (new SSRC), so no receiver meets a new key under an
// old stream's rollover count.
TEST(LineSrtp, ANewSendKeyStartsANewStream) {
    StreamingLine line;
    CKivString first = kivcrypto::NewKeyText(), second = kivcrypto::NewKeyText(), peer = kivcrypto::NewKeyText();
    auto start = [&](const CKivString& ours) {
        line.owner.Invoke([&] {
            CLineAudioStart s{{{kivaudio::kPcmu, 0}}, "127.0.0.1", line.sink.port, true, true, ours, peer};
            line.root.Main().Line(1)->StartLineAudio(s);
        });
        line.Ticks(4);
        std::vector<std::vector<unsigned char>> sent = line.Sent();
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? std::pair<uint32_t, uint16_t>{0, 0}
                            : std::pair<uint32_t, uint16_t>{Ssrc(sent.back()), Sequence(sent.back())};
    };
    auto [ssrc1, sequence1] = start(first);
    auto [ssrc2, sequence2] = start(first);
    EXPECT_EQ(ssrc2, ssrc1) << "same key: the stream goes on";
    EXPECT_GT(sequence2, sequence1);
    auto [ssrc3, sequence3] = start(second);
    EXPECT_NE(ssrc3, ssrc1) << "new key: a new stream";
    EXPECT_LT(sequence3, sequence1 + 1u);
}
