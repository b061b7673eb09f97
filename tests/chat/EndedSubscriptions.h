#pragma once
// Subscription-State values that end a subscription, and when the subscriber
// may subscribe again (RFC 6665 4.1.3): shared by the presence and lamp tests.

#include <string>

struct EndedCase {
    std::string state;
    int resubscribeAfter;  // ticks; -1: never
};

inline const EndedCase kEndedCases[] = {
    {"terminated;reason=deactivated", 1},
    {"terminated;reason=timeout", 1},
    {"terminated", 1},
    {"terminated;reason=probation;retry-after=3", 3},
    {"terminated;reason=giveup;retry-after=2", 2},
    {"terminated;reason=rejected", -1},
    {"terminated;reason=noresource", -1},
    {"Terminated ; Reason=Invariant", -1},
};
