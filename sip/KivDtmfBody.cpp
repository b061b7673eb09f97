/*
 * Extracts one DTMF digit from a SIP INFO body. ParseInfoBody picks the format by content type and
 * passes the digit's text to DigitOf, which accepts a symbol or an event number. The result is 0
 * or the SIP status to refuse with: 400 for a bad body, 415 for another type.
 */
#include "sip/KivDtmfBody.h"

#include <cctype>
#include <cstdlib>

namespace {
// Also removes the carriage return that splitting at line feeds leaves behind. The casts matter
// because isspace is undefined for negative char values.
CKivString Trimmed(const CKivString& text) {
    const char* begin = text;
    const char* end = begin + text.GetLength();
    while (begin < end && isspace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
    return CKivString(begin, static_cast<int>(end - begin));
}

// A digit written as itself or as its event number.
bool DigitOf(const CKivString& token, char& digit) {
    CKivString t = Trimmed(token);
    if (t.GetLength() == 1) {
        // Upper-cased first, so "a" is accepted and reported as 'A'.
        char c = static_cast<char>(toupper(static_cast<unsigned char>(t[0])));
        if (isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) {
            digit = c;
            return true;
        }
        return false;
    }
    if (t.GetLength() == 2 && isdigit(static_cast<unsigned char>(t[0])) && isdigit(static_cast<unsigned char>(t[1]))) {
        int event = atoi(t);
        // Two digits are valid only for 10 to 15: "11" gives '#', while "05" is refused.
        if (event >= 10 && event <= 15) {
            digit = kivdtmf::SignalOf(event);
            return true;
        }
    }
    return false;
}
}  // namespace

// The event number is the index: 10 is '*', 11 '#', 12 to 15 'A' to 'D'. Outside 0 to 15 the
// result is a null character.
char kivdtmf::SignalOf(int event) {
    static const char kSignals[] = "0123456789*#ABCD";
    return event >= 0 && event <= 15 ? kSignals[event] : '\0';
}

// Sets digit only when it returns 0; otherwise the caller's value is unchanged.
int kivdtmf::ParseInfoBody(const CKivString& contentType, const CKivString& body, char& digit) {
    CKivString type(contentType);
    int semicolon = type.Find(';');
    if (semicolon >= 0) type = type.Left(semicolon);
    type = Trimmed(type);
    if (type.IsEqualNoCase("application/dtmf")) return DigitOf(body, digit) ? 0 : 400;
    if (!type.IsEqualNoCase("application/dtmf-relay")) return 415;
    // Lines of "name=value"; the Signal line names the digit.
    CKivString rest(body);
    while (!rest.IsEmpty()) {
        int end = rest.Find('\n');
        CKivString line = end < 0 ? rest : rest.Left(end);
        rest = end < 0 ? CKivString() : rest.Mid(end + 1, rest.GetLength() - end - 1);
        int equals = line.Find('=');
        if (equals < 0) continue;
        CKivString name = Trimmed(line.Left(equals));
        // The first Signal line decides. If its value is bad the answer is 400, and later lines
        // are not read.
        if (name.IsEqualNoCase("Signal"))
            return DigitOf(line.Mid(equals + 1, line.GetLength() - equals - 1), digit) ? 0 : 400;
    }
    return 400;
}
