/*
 * Turns a numeric error code into an English message. A constant table pairs codes with texts, and
 * ErrorText walks it from the top until a code matches; a number that is not in the table is
 * formatted into a fallback text, so the caller gets a readable result for any int. The table is
 * never modified, so calls do not depend on each other.
 */
#include "api/KivErrorText.h"

namespace {
// One row of the table. text points to a string literal, which lives as long as the program, so a
// row owns nothing and needs no cleanup.
struct ErrorEntry {
    int code;
    const char* text;
};

// The numbers have gaps (12, 39 and 45 are absent), so a row is found by comparing its code and
// not by using the code as an index. Rows may stand in any order, but a code listed twice would
// give only its first text.
constexpr ErrorEntry kErrors[] = {
    {10, "Please make your SIP Account online first!"},
    {11, "Local communication port is currently busy, please re-try!"},
    {13, "Failed to initialize task manager, please re-try!"},
    {14, "Unable to access sound input device, please re-try!"},
    {15, "Unable to access sound output device, please re-try!"},
    {16, "Unable to capture sound input device, please re-try!"},
    {17, "Unable to capture sound output device, please re-try!"},
    {18, "Audio device does not support Mic volume"},
    {19, "Audio device does not support Speaker volume"},
    {20, "Recording media initialization failed!"},
    {21, "Unable to access wave file"},
    {22, "Provided SIP URI is invalid"},
    {23, "Selected codec is not supported!"},
    {24, "Error to create SDP Packet, please re-try!"},
    {25, "Error to create SIP CONNECTION Packet, please re-try!"},
    {26, "Error to create SIP REGISTER Packet, please re-try!"},
    {27, "Error to create SIP UN-REGISTER Packet, please re-try!"},
    {28, "Error to create SIP DISCONNECT Packet, please re-try!"},
    {29, "Selected Phone-Line is invalid!"},
    {30, "Selected Phone-Line is currently busy!"},
    {31, "Selected Phone-Line is not ready to use!"},
    {32, "Invalid Call-ID!"},
    {33, "Function parameter is invalid!"},
    {34, "Selected line is not in Voice Session!"},
    {35, "Failed to read sound file"},
    {36, "Failed to write sound file"},
    {37, "Unsupported sound file format"},
    {38, "Error to create SIP CANCEL Packet, please re-try!"},
    {40, "Chat contact does not exist!"},
    {41, "Chat contact subscription does not exist!"},
    {42, "Unable to create presence notify request, please re-try!"},
    {43, "Unable to create presence request, please re-try!"},
    {44, "Unable to capture video device!"},
    {46, "Network is not available"},
    {47, "BLF contact does not exist!"},
    {48, "Account does not exist!"},
    {49, "Account initialization failed!"},
    {50, "Unable to create socket dispatcher"},
    {51, "Unable to post message to socket dispatcher"},
    {52, "Socket dispatcher has failed to process messages"},
    {53, "Unable to bind socket addr or IP"},
    {54, "Failed to allocate socket port or provided value of listen IP or port is already in use"},
    {55, "General socket or network failure"},
    {56, "Unable to create socket (timeout)"},
    {57, "Failed to allocate RTP port or provided value of RTP listen IP is incorrect"},
    {58, "Crypto audio or video media mismatched"},
    {59, "Connection to the destination address failed. Provided address or port is not valid"},
    {60, "Unable to capture or bind to the destination address. Provided address or port is not valid"},
    {61, "Another INVITE transaction is in progress on this line, please re-try!"},
    {62, "The remote party refused the request"},
    {63, "This function is not available in this version"},
    {64, "Unable to publish the presence status"},
};
}  // namespace

CKivString ErrorText(int code) {
    // A linear scan does not need the table sorted. Code 22, for example, passes the rows before
    // it and returns "Provided SIP URI is invalid".
    for (const ErrorEntry& e : kErrors)
        if (e.code == code) return CKivString(e.text);
    // Reached only when no row matched, for example with 0, 12 or a negative code: 12 gives
    // "Unknown Error: 12". The number in the text is what tells one unlisted code from another.
    CKivString text;
    text.Format("Unknown Error: %d", code);
    return text;
}
