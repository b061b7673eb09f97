#pragma once
// The retransmission slots of one call, driven by the core's one-second
// tick. A message stored at tick T is resent at T+2, T+4, T+6, T+10 and T+14
// and times out at T+16. Slots 0..9 are addressed by kind (a new message of a
// kind replaces the old one); slots 10..39 hold keyed messages.

#include <array>
#include <functional>
#include <optional>

#include "runtime/CKivString.h"
#include "sip/CSIPPacket.h"

class CCallTick {
public:
    enum Kind {
        kInvite = 1,       // INVITE or re-INVITE
        kCancel = 2,
        kBye = 3,
        kErrorAnswer = 4,  // a final error answer to a received INVITE, until its ACK
        kOkAnswer = 5,     // 200 to a received INVITE, until its ACK
        kRefer = 6,
        kPrack = 7,
        kInfo = 8,         // keyed slots only
        kForkBye = 9,      // the BYE for a second 2xx from another fork
        // Keyed slots only:
        kUpdate = 20,      // an UPDATE refreshing the session
        kNotify = 21,      // a NOTIFY of a REFER subscription
        kReliable = 22,    // a reliable provisional answer, until its PRACK
    };
    static constexpr int kSlots = 50;
    static constexpr int kKeyedFirst = 10, kKeyedLast = 39;
    static constexpr int kTimeoutAge = 16;

    void Store(int kind, const CSIPPacket& message);
    // Keyed messages (INFO): false when every keyed slot is taken.
    bool StoreKeyed(const CKivString& key, int kind, const CSIPPacket& message);
    void Clear(int kind);
    void ClearKeyed(const CKivString& key);
    void ClearAll();
    bool Has(int kind) const;
    bool Empty() const;
    // No more resends (a provisional answer came), but a timeout when the
    // slot's age reaches timeoutAge.
    void Quiet(int kind, int timeoutAge);
    const CSIPPacket* Message(int kind) const;
    const CSIPPacket* MessageKeyed(const CKivString& key) const;

    // One tick: `resend` for each message due again, then `timeout` for each
    // whose time is up (its slot is freed first).
    void Tick(const std::function<void(CSIPPacket&)>& resend,
              const std::function<void(int kind, const CKivString& key)>& timeout);

private:
    struct Slot {
        bool used = false;
        int kind = 0;
        int age = 0;
        bool quiet = false;
        int timeoutAge = kTimeoutAge;
        CKivString key;
        std::optional<CSIPPacket> message;  // empty slots hold no message at all
    };
    std::array<Slot, kSlots> m_slots;
};
