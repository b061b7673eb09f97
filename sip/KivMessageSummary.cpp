#include "sip/KivMessageSummary.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// The text after "name:" on the line where it appears (no case), trimmed.
bool LineValue(const CKivString& body, const char* name, CKivString& out) {
    int at = body.FindNoCase(name);
    if (at < 0) return false;
    int start = at + static_cast<int>(strlen(name));
    int end = body.Find('\n', start);
    CKivString value = end < 0 ? body.Mid(start, body.GetLength() - start) : body.Mid(start, end - start);
    value.Trim(" ");
    value.Trim("\r");
    value.Trim(" ");
    out = value;
    return true;
}

// The number from position up to the stop character; 0 when missing. With
// toEnd, a missing stop character ends the number at the end of the line
// ("3/4" has no urgent part, yet 4 old messages).
int NumberBefore(const std::string& text, size_t& position, char stop, bool toEnd = false) {
    size_t end = text.find(stop, position);
    if (end == std::string::npos) {
        if (!toEnd || position >= text.size()) {
            position = text.size();
            return 0;
        }
        end = text.size();
    }
    int value = atoi(text.substr(position, end - position).c_str());
    position = end + 1;
    return value;
}
}  // namespace

namespace kivsip {
void ParseMessageSummary(const char* text, CSIPMessage& out) {
    CKivString body(text), value;
    if (LineValue(body, "messages-waiting:", value)) out.messagesWaiting = value.FindNoCase("yes") == 0;
    if (LineValue(body, "message-account:", value)) out.messageAccount = value;
    if (LineValue(body, "voice-message:", value)) {
        std::string line(value.GetBuffer());
        size_t position = 0;
        out.voiceNew = NumberBefore(line, position, '/');
        out.voiceOld = NumberBefore(line, position, '(', true);
        out.voiceUrgentNew = NumberBefore(line, position, '/');
        out.voiceUrgentOld = NumberBefore(line, position, ')');
    }
}
}  // namespace kivsip
