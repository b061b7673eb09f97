/*
 * Keeps the requests and answers of one call that still await a reply, and decides on each tick
 * which to send again and which to give up. Storing a message starts its age at 0, clearing it
 * ends the resends, and Tick reports a timeout through a callback after freeing the slot. Pointers
 * from the lookups lead into the slots, so they hold only until that slot is cleared or
 * overwritten.
 */
#include "sip/CCallTick.h"

void CCallTick::Store(int kind, const CSIPPacket& message) {
    if (kind < 0 || kind >= kKeyedFirst) return;
    m_slots[static_cast<size_t>(kind)] = Slot{true, kind, 0, false, kTimeoutAge, CKivString(), message};
}

bool CCallTick::StoreKeyed(const CKivString& key, int kind, const CSIPPacket& message) {
    Slot* free = nullptr;
    for (int i = kKeyedFirst; i <= kKeyedLast; ++i) {
        Slot& s = m_slots[static_cast<size_t>(i)];
        // A slot with the same key wins over a free one found earlier, so a key is never held
        // twice.
        if (s.used && s.key.IsEqual(key)) free = &s;
        else if (!s.used && !free) free = &s;
    }
    if (!free) return false;
    *free = Slot{true, kind, 0, false, kTimeoutAge, key, message};
    return true;
}

void CCallTick::Clear(int kind) {
    if (kind >= 0 && kind < kKeyedFirst) m_slots[static_cast<size_t>(kind)] = Slot{};
}

void CCallTick::ClearKeyed(const CKivString& key) {
    for (int i = kKeyedFirst; i <= kKeyedLast; ++i)
        if (m_slots[static_cast<size_t>(i)].used && m_slots[static_cast<size_t>(i)].key.IsEqual(key))
            m_slots[static_cast<size_t>(i)] = Slot{};
}

void CCallTick::ClearAll() { m_slots.fill(Slot{}); }

bool CCallTick::Has(int kind) const {
    return kind >= 0 && kind < kKeyedFirst && m_slots[static_cast<size_t>(kind)].used;
}

bool CCallTick::Empty() const {
    for (const Slot& s : m_slots)
        if (s.used) return false;
    return true;
}

// The new limit counts from when the message was stored, not from this call: at age 3, a
// timeoutAge of 20 leaves 17 ticks.
void CCallTick::Quiet(int kind, int timeoutAge) {
    if (!Has(kind)) return;
    Slot& s = m_slots[static_cast<size_t>(kind)];
    s.quiet = true;
    s.timeoutAge = timeoutAge;
}

const CSIPPacket* CCallTick::Message(int kind) const {
    return Has(kind) ? &*m_slots[static_cast<size_t>(kind)].message : nullptr;
}

const CSIPPacket* CCallTick::MessageKeyed(const CKivString& key) const {
    for (int i = kKeyedFirst; i <= kKeyedLast; ++i) {
        const Slot& s = m_slots[static_cast<size_t>(i)];
        if (s.used && s.key.IsEqual(key)) return &*s.message;
    }
    return nullptr;
}

void CCallTick::Tick(const std::function<void(CSIPPacket&)>& resend,
                     const std::function<void(int, const CKivString&)>& timeout) {
    for (Slot& s : m_slots) {
        if (!s.used) continue;
        ++s.age;
        if (!s.quiet && (s.age == 2 || s.age == 4 || s.age == 6 || s.age == 10 || s.age == 14)) {
            // The callback gets a copy, so its changes do not reach the stored message.
            CSIPPacket copy = *s.message;
            resend(copy);
        }
    }
    // Timeouts after the resends: a handler may store new messages.
    for (Slot& s : m_slots) {
        if (!s.used || s.age < s.timeoutAge) continue;
        // Kind and key are copied out because the next step wipes the slot.
        int kind = s.kind;
        CKivString key = s.key;
        s = Slot{};
        timeout(kind, key);
    }
}
