#pragma once
// Which sources a line takes RTP from and where it sends (symmetric RTP, RFC
// 4961, behind NATs). A peer behind a NAT names its private address in SDP
// but sends from the NAT's; we send where its packets come from:
//   - from the address we send to: taken;
//   - SRTP: from anywhere else, taken once it authenticates (the line
//     unprotects first), and sending moves there; a peer that changes
//     network is followed;
//   - plain RTP: only when the peer looks NATed (its SDP names a host none
//     of the call's SIP messages were seen to come from: their sender, Via
//     received), and then only the first source after the answer, from one
//     of those hosts, a host its Contact named or the SDP's; sending moves
//     there and every other source is dropped, so a stranger cannot take
//     the call over. A peer whose SDP names the host its signalling comes
//     from is held to its SDP address.
// A description naming another address (Reset) starts afresh. Owner thread only.

#include <cstdint>
#include <vector>

#include "net/CSocketAddr.h"

class CMediaLatch {
public:
    enum class Verdict { kTake, kDrop, kTakeIfAuthentic };

    // The description's address; the hosts the signalling was seen to come
    // from and those it named; whether SRTP protects the stream.
    void Reset(const CSocketAddr& described, const std::vector<CKivString>& seenHosts,
               const std::vector<CKivString>& namedHosts, bool authenticated);
    Verdict Check(const CSocketAddr& from) const;
    // A packet from `from` was taken: the first one locks plain RTP's
    // source; one from elsewhere moves where we send.
    void Taken(const CSocketAddr& from);
    void Dropped() { ++m_dropped; }

    const CSocketAddr& Target() const { return m_target; }
    // Sending moved away from the description's address.
    bool Moved() const { return m_moved; }
    uint64_t DroppedCount() const { return m_dropped; }

    static bool SameAddress(const CSocketAddr& a, const CSocketAddr& b);

private:
    bool Plausible(const CSocketAddr& from) const;

    CSocketAddr m_described;
    CSocketAddr m_target;
    std::vector<CKivString> m_hosts;
    bool m_authenticated = false;
    bool m_natted = false;  // plain RTP may latch
    bool m_locked = false;  // plain RTP: the first source was taken
    bool m_moved = false;
    uint64_t m_dropped = 0;
};
