/*
 * Makes the identifiers a SIP message needs, and adds or reads the tag of a From or To value. The
 * three generators draw on one atomic counter shared by all threads and combine it with random
 * words; AddTag falls back on NewTag when it is given no tag.
 */
#include "sip/KivSipTokens.h"

#include <atomic>
#include <cctype>
#include <random>

#include "runtime/KivSystem.h"
#include "runtime/KivThreadRandom.h"

namespace {
uint32_t Random() {
    std::mt19937& generator = kivsys::ThreadRandom();
    return static_cast<uint32_t>(generator());
}

// Starts at -1 and becomes the product of two random numbers at first use.
std::atomic<uint32_t> g_counter{0xFFFFFFFFu};

uint32_t NextCounter() {
    uint32_t expected = 0xFFFFFFFFu;
    // Only a call that still finds the starting value stores the product; other exchanges fail and
    // change nothing, and the call goes on to take the next number.
    g_counter.compare_exchange_strong(expected, Random() * Random());
    return g_counter.fetch_add(1);
}

uint32_t Tick() { return static_cast<uint32_t>(kivsys::MonotonicMs()); }
}  // namespace

namespace kivsip {
CKivString NewTag() {
    CKivString tag;
    tag.Format("%u%x", NextCounter(), Random());
    return tag;
}

CKivString NewBranch() {
    CKivString branch;
    uint32_t counter = NextCounter();
    // "z9hG4bK" is the prefix by which RFC 3261 marks a branch as unique across transactions.
    branch.Format("z9hG4bK%u%x%x%x", counter, Tick(), Random(), static_cast<uint32_t>(kivsys::EpochSeconds()));
    return branch;
}

CKivString NewCallId() {
    uint32_t counter = NextCounter();
    CKivString uuid, callId;
    if (uuid.NewGuid()) {
        callId.Format("%s@%x%x", uuid.GetBuffer(), Tick() * Random(), Random() * counter);
    } else {
        callId.Format("%x%x%x%x@%x%x", Random() * Random(), Random() * counter, Random() * Tick(), Random(),
                      static_cast<uint32_t>(kivsys::EpochSeconds()), Random() * Random());
    }
    return callId;
}

CKivString AddTag(const char* value, const char* tag) {
    CKivString text(value);
    if (text.FindNoCase(";tag=") != -1) return text;
    CKivString useTag(tag);
    if (useTag.IsEmpty()) useTag = NewTag();
    CKivString out;
    out.Format("%s;tag=%s", text.GetBuffer(), useTag.GetBuffer());
    return out;
}

CKivString TagOf(const char* value) {
    CKivString text(value);
    int at = text.FindNoCase(";tag=");
    if (at < 0) return CKivString();
    // Five is the length of ";tag=": "<sip:bob@host>;tag=ab1;x=2" leaves "ab1;x=2", and the cuts
    // below leave "ab1".
    CKivString tag = text.Mid(at + 5, text.GetLength() - at - 5);
    for (char end : {';', ' ', '\t'}) {
        int cut = tag.Find(end);
        if (cut >= 0) tag = tag.Left(cut);
    }
    return tag;
}

std::string CaseFoldedKey(const char* text) {
    std::string key(text ? text : "");
    // tolower needs a value in the unsigned char range; a byte above 127 can be negative as a
    // plain char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}
}  // namespace kivsip
