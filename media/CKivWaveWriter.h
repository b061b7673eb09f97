#pragma once
// A call recording as a WAVE file (8 or 16 kHz mono 16-bit, 46-byte header).
// An existing file is continued only when its header is exactly ours (but for
// the sizes); its data count is its size minus the header. At the 32-bit size
// limit the recording stops (Full), it never wraps.
// Both sizes in the header are patched at every flush, so a file cut short
// by a crash still opens with what was flushed.

#include <cstdint>
#include <cstdio>
#include <vector>

class CKivWaveWriter {
public:
    static constexpr size_t kHeaderBytes = 46;
    static constexpr size_t kBufferBytes = 256000;
    static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 38;  // the RIFF size must fit too

    ~CKivWaveWriter() { Close(); }
    // An existing file is continued only when it has the same rate.
    bool Open(const char* path, int rate = 8000);
    int Rate() const { return m_rate; }
    void Write(const void* data, size_t n);
    bool Flush();
    void Close();
    // Truncates to an empty recording with a fresh header.
    bool Restart();
    uint32_t DataBytes() const { return m_count; }
    bool Full() const { return m_full; }
    // A write or flush failed (disk full, file gone...); what failed is not counted.
    bool Failed() const { return m_failed; }

private:
    void Header(unsigned char* h) const;
    bool WriteHeader();
    bool Discard();  // closes without writing; always false

    FILE* m_file = nullptr;
    int m_rate = 8000;
    uint32_t m_count = 0;
    bool m_full = false;
    bool m_failed = false;
    std::vector<unsigned char> m_buffer;
};
