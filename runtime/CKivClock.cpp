/*
 * Supplies the shared system clock, a stateless object built on first use.
 */
#include "runtime/CKivClock.h"

#include "runtime/KivSystem.h"

namespace {
class CSystemClock final : public CKivClock {
public:
    uint64_t NowMs() const override { return kivsys::MonotonicMs(); }
};
}  // namespace

CKivClock& CKivClock::System() {
    static CSystemClock clock;
    return clock;
}
