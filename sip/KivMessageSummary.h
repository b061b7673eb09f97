#pragma once
// A message-waiting summary body (Messages-Waiting, Message-Account,
// Voice-Message: new/old (urgent-new/urgent-old)).

#include "sip/CSIPMessage.h"

namespace kivsip {
void ParseMessageSummary(const char* body, CSIPMessage& out);
}
