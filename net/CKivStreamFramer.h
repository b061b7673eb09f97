#pragma once
// Cuts a SIP byte stream (TCP, TLS) into messages by Content-Length.
// At most kLimit bytes are held per connection: reaching it discards
// everything buffered. Leading CRLF keep-alives are dropped, and items of
// kMinItem bytes or less are not delivered.

#include <functional>
#include <string>
#include <string_view>

class CKivStreamFramer {
public:
    static constexpr size_t kLimit = 10000;
    static constexpr size_t kMinItem = 8;
    using Deliver = std::function<void(std::string_view message)>;

    void Append(const char* data, size_t size, const Deliver& deliver);
    size_t Buffered() const { return m_buffer.size(); }
    void Reset() { m_buffer.clear(); }

private:
    std::string m_buffer;
};
