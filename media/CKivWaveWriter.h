#pragma once
// A call recording as a WAVE file (8 kHz mono 16-bit, 46-byte header).
// An existing file is continued: its data count is its size minus the header.
// Both sizes in the header are patched at every flush, so a file cut short
// by a crash still opens with what was flushed.

#include <cstdint>
#include <cstdio>
#include <vector>

class CKivWaveWriter {
public:
    static constexpr size_t kHeaderBytes = 46;
    static constexpr size_t kBufferBytes = 256000;

    ~CKivWaveWriter() { Close(); }
    bool Open(const char* path);
    void Write(const void* data, size_t n);
    bool Flush();
    void Close();
    // Truncates to an empty recording with a fresh header.
    bool Restart();
    uint32_t DataBytes() const { return m_count; }

private:
    bool WriteHeader();
    bool Discard();  // closes without writing; always false

    FILE* m_file = nullptr;
    uint32_t m_count = 0;
    std::vector<unsigned char> m_buffer;
};
