/*
 * Keeps bytes in a ring where m_read and m_write wrap at the storage size and m_count tells full
 * from empty when the two are equal. Write enlarges the ring by reading its own content into a
 * bigger one, and Clear returns it to its initial size.
 */
#include "media/CKivByteQueue.h"

#include <algorithm>
#include <cstring>

CKivByteQueue::CKivByteQueue(size_t initialCapacity) : m_storage(initialCapacity), m_initial(initialCapacity) {}

void CKivByteQueue::Write(const void* data, size_t n) {
    if (n == 0) return;
    // With 640 bytes of storage, 600 queued and 100 more to write, 700 are needed and the storage
    // becomes 800.
    if (m_count + n > m_storage.size()) {
        size_t capacity = m_storage.size();
        while (capacity < m_count + n) capacity += kGrowthStep;
        std::vector<unsigned char> grown(capacity);
        size_t count = m_count;
        Read(grown.data(), count);  // the queued bytes move, in order, to the front
        m_storage.swap(grown);
        m_read = 0;
        m_count = count;
        m_write = count % m_storage.size();
    }
    const auto* in = static_cast<const unsigned char*>(data);
    // The part that fits before the end goes first, the rest to the front.
    size_t first = std::min(n, m_storage.size() - m_write);
    memcpy(m_storage.data() + m_write, in, first);
    memcpy(m_storage.data(), in + first, n - first);
    m_write = (m_write + n) % m_storage.size();
    m_count += n;
}

size_t CKivByteQueue::Read(void* dest, size_t n) {
    size_t take = std::min(n, m_count);
    // Returning here also avoids a modulo by zero on empty storage.
    if (take == 0) return 0;
    auto* out = static_cast<unsigned char*>(dest);
    size_t first = std::min(take, m_storage.size() - m_read);
    memcpy(out, m_storage.data() + m_read, first);
    memcpy(out + first, m_storage.data(), take - first);
    m_read = (m_read + take) % m_storage.size();
    m_count -= take;
    return take;
}

void CKivByteQueue::Clear() {
    // Only bytes written are ever read: storage of the right size is kept as it is.
    if (m_storage.size() != m_initial) m_storage.assign(m_initial, 0);
    m_count = m_read = m_write = 0;
}

void CKivByteQueue::Reset(size_t initialCapacity) {
    m_initial = initialCapacity;
    Clear();
}
