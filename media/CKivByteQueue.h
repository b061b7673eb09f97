#pragma once
// A growable byte FIFO (ring buffer). Writing grows the storage in whole
// 160-byte steps and never drops data.

#include <cstddef>
#include <vector>

class CKivByteQueue {
public:
    static constexpr size_t kGrowthStep = 160;

    explicit CKivByteQueue(size_t initialCapacity = 640);

    void Write(const void* data, size_t n);
    // Copies min(n, Size()) bytes; returns how many.
    size_t Read(void* dest, size_t n);
    bool HasAtLeast(size_t n) const { return m_count >= n; }
    bool IsEmpty() const { return m_count == 0; }
    size_t Size() const { return m_count; }
    size_t Capacity() const { return m_storage.size(); }
    void Clear();
    void Reset(size_t initialCapacity);

private:
    std::vector<unsigned char> m_storage;
    size_t m_initial;
    size_t m_count = 0;
    size_t m_read = 0;
    size_t m_write = 0;
};
