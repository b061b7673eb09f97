#pragma once
// Cuts a SIP byte stream (TCP, TLS) into messages by Content-Length (RFC 3261
// 18.3). A message may be kLimit bytes at most, header and body together;
// reads may hold any number of messages. CRLF keep-alives between messages
// are delivered as "\r\n\r\n" (a ping) or "\r\n" (a pong), and other
// items of kMinItem bytes or less are not delivered. A stream
// that breaks the framing (no header end within the limit, a message over the
// limit, a missing, negative or unreadable Content-Length) cannot be resynced:
// Append says so and the connection is closed.

#include <functional>
#include <string>
#include <string_view>

class CKivStreamFramer {
public:
    static constexpr size_t kLimit = 10000;
    static constexpr size_t kMinItem = 8;
    using Deliver = std::function<void(std::string_view message)>;

    // False when the stream broke the framing; nothing more can be read from it.
    bool Append(const char* data, size_t size, const Deliver& deliver);
    size_t Buffered() const { return m_buffer.size() - m_start; }
    void Reset() {
        m_buffer.clear();
        m_start = 0;
    }

private:
    std::string m_buffer;
    size_t m_start = 0;  // where the unread part begins
};
