/*
 * Keeps each raised event twice, as a plain copy of selected fields and as the owned record. One
 * mutex guards both lists, so a test may query while another thread raises.
 */
#pragma once
// Collects the events an engine core raises, for tests that drive the core
// directly on its thread.

#include <mutex>
#include <string>
#include <vector>

#include "sip/CKivEventRecord.h"

struct Event {
    int code;
    std::string text0, text1;
    int value0;
    std::string text2;
};

class EventSpy : public CKivEventSink {
public:
    void Raise(std::unique_ptr<CKivEventRecord> r) override {
        std::lock_guard<std::mutex> guard(m_lock);
        // Must come before the move below, which leaves r null. The braces fill Event in
        // declaration order, so value[0] stands between the texts.
        m_events.push_back({r->code, r->text[0].GetBuffer(), r->text[1].GetBuffer(), r->value[0], r->text[2].GetBuffer()});
        m_records.push_back(std::move(r));
    }
    std::vector<int> Codes() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<int> out;
        for (auto& e : m_events) out.push_back(e.code);
        return out;
    }
    int Count(int code) {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (auto& e : m_events) n += e.code == code;
        return n;
    }
    Event Last(int code) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
            if (it->code == code) return *it;
        return Event{0, "", "", 0, ""};
    }
    // The spy keeps ownership. The pointer stays valid for the spy's lifetime, since records are
    // not removed and vector growth moves only the unique_ptrs.
    const CKivEventRecord* LastRecord(int code) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
            if ((*it)->code == code) return it->get();
        return nullptr;
    }

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
    std::vector<std::unique_ptr<CKivEventRecord>> m_records;
};

