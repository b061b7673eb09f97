/*
 * Appends PCM to a WAVE file through a memory buffer. Open either continues a matching file or
 * creates one, Write collects bytes, and Flush appends them and then patches the two header sizes
 * from m_count. Close flushes before closing, while Discard drops the handle without touching the
 * file.
 */
#include "media/CKivWaveWriter.h"

#include <cstring>
#include <unistd.h>

namespace {
void Put32(unsigned char* p, uint32_t v) {
    // Least significant byte first, as RIFF wants it, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
}  // namespace

bool CKivWaveWriter::Open(const char* path, int rate) {
    Close();
    if (!path || !*path) return false;
    m_rate = rate == 16000 ? 16000 : 8000;
    m_file = fopen(path, "r+b");
    if (m_file) {
        // Only a recording of ours is continued: its header, but for the two
        // sizes, is exactly the one we write. Anything else is left untouched.
        unsigned char ours[kHeaderBytes], found[kHeaderBytes];
        // m_rate has to be set by now: the rate fields take part in the comparison, so a 16 kHz
        // file is refused for an 8 kHz recording.
        Header(ours);
        if (fread(found, 1, sizeof found, m_file) != sizeof found || memcmp(found, ours, 4) != 0 ||
            memcmp(found + 8, ours + 8, 34) != 0)
            return Discard();
        long size = fseek(m_file, 0, SEEK_END) == 0 ? ftell(m_file) : -1;
        if (size < static_cast<long>(kHeaderBytes) || size - static_cast<long>(kHeaderBytes) > static_cast<long>(kMaxDataBytes))
            return Discard();
        m_count = static_cast<uint32_t>(size - static_cast<long>(kHeaderBytes));
        m_full = m_failed = false;
        m_buffer.reserve(kBufferBytes);
        return true;
    }
    m_file = fopen(path, "w+b");
    if (!m_file) return false;
    m_count = 0;
    m_full = m_failed = false;
    m_buffer.reserve(kBufferBytes);
    return WriteHeader() || Discard();
}

// Needs an open m_file. Close would not do here, because its Flush would write sizes into a file
// that is not ours.
bool CKivWaveWriter::Discard() {
    fclose(m_file);
    m_file = nullptr;
    m_buffer.clear();
    return false;
}

void CKivWaveWriter::Header(unsigned char* h) const {
    // The word "size" here and after "data" holds the place of the numbers that Flush writes at
    // offsets 4 and 42.
    memcpy(h, "RIFFsizeWAVEfmt ", 16);
    Put32(h + 16, 18);
    const unsigned char format[16] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0};  // PCM mono 16-bit
    memcpy(h + 20, format, 16);
    Put32(h + 24, static_cast<uint32_t>(m_rate));
    Put32(h + 28, static_cast<uint32_t>(m_rate * 2));
    h[36] = h[37] = 0;  // no extra format bytes
    memcpy(h + 38, "datasize", 8);
}

bool CKivWaveWriter::WriteHeader() {
    unsigned char h[kHeaderBytes];
    Header(h);
    return fseek(m_file, 0, SEEK_SET) == 0 && fwrite(h, 1, sizeof h, m_file) == sizeof h;
}

void CKivWaveWriter::Write(const void* data, size_t n) {
    if (!m_file || m_full) return;
    // The WAVE sizes are 32-bit: the recording stops at the limit rather than wrap.
    if (m_count + m_buffer.size() + n > kMaxDataBytes) {
        m_full = true;
        Flush();
        return;
    }
    // Keeps the buffer within its reserved space. A single write larger than that is still taken
    // whole, and the vector grows.
    if (m_buffer.size() + n > kBufferBytes - 1) Flush();
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_buffer.insert(m_buffer.end(), bytes, bytes + n);
}

bool CKivWaveWriter::Flush() {
    if (!m_file) return false;
    // The previous flush left the file position inside the header, so appending has to seek to the
    // end first.
    bool ok = m_buffer.empty() || (fseek(m_file, 0, SEEK_END) == 0 &&
                                   fwrite(m_buffer.data(), 1, m_buffer.size(), m_file) == m_buffer.size());
    if (ok) m_count += static_cast<uint32_t>(m_buffer.size());
    else m_failed = true;
    m_buffer.clear();
    unsigned char size[4];
    // The RIFF size counts what follows its own field, 46 - 8 = 38 header bytes plus the data:
    // 16000 data bytes give 16038.
    Put32(size, m_count + 38);
    ok = ok && fseek(m_file, 4, SEEK_SET) == 0 && fwrite(size, 1, 4, m_file) == 4;
    Put32(size, m_count);
    ok = ok && fseek(m_file, 42, SEEK_SET) == 0 && fwrite(size, 1, 4, m_file) == 4;
    // fflush stands first in the condition so that it runs even after an earlier step has failed.
    ok = fflush(m_file) == 0 && ok;
    if (!ok) m_failed = true;
    return ok;
}

void CKivWaveWriter::Close() {
    if (!m_file) return;
    Flush();
    fclose(m_file);
    m_file = nullptr;
    m_buffer.clear();
}

bool CKivWaveWriter::Restart() {
    if (!m_file) return false;
    m_buffer.clear();
    m_count = 0;
    m_full = false;
    if (ftruncate(fileno(m_file), 0) != 0) return false;
    // Truncating does not move the stream position; WriteHeader seeks to the start, and Flush then
    // stores the sizes 38 and 0.
    return WriteHeader() && Flush();
}
