/*
 * Implements a string that is one char pointer, with its length found by strlen when needed.
 * Operations that need a new buffer get it from Allocate, fill it and pass it to Adopt, which
 * frees the old one last, so the source text may lie inside the string being changed. Deletion,
 * right trimming, case changes and equal-length replacement work in place. A tag byte before the
 * text tells Release whether delete[] is due.
 */
#include "runtime/CKivString.h"

#include "runtime/CKivThreadArenaUI.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/random.h>

namespace {
// Recognized by its address: it has no tag byte before it, so m_text[-1] may be read only after
// ruling this buffer out.
char g_emptyText[1] = {'\0'};
constexpr char kFromArena = 0;  // the tag byte before a buffer's text
constexpr char kFromHeap = 1;

inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline const char* Safe(const char* s) { return s ? s : ""; }

bool EqualNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    return true;
}
}  // namespace

CKivString::CKivString() noexcept : m_text(g_emptyText) {}
// m_text must be valid before Assign runs, because Adopt releases whatever it points to.
CKivString::CKivString(const char* text) : m_text(g_emptyText) { Assign(text); }
CKivString::CKivString(const char* text, int length) : m_text(g_emptyText) { Assign(text, length); }
CKivString::CKivString(const CKivString& other) : m_text(g_emptyText) { Assign(other.m_text); }
CKivString::CKivString(CKivString&& other) noexcept : m_text(g_emptyText) { Take(other); }
CKivString::~CKivString() { Release(); }

CKivString& CKivString::operator=(const CKivString& other) {
    if (this != &other) Assign(other.m_text);
    return *this;
}
CKivString& CKivString::operator=(CKivString&& other) noexcept {
    // Needed here: Take on the string itself would release the buffer and then copy the empty
    // pointer back, losing the text.
    if (this != &other) Take(other);
    return *this;
}
CKivString& CKivString::operator=(const char* text) { Assign(text); return *this; }

char* CKivString::Allocate(size_t length) {
    char* raw;
    CKivThreadArenaUI* arena = CKivThreadArenaUI::Current();
    // The choice follows the address of this string object, not of the text: a member of a heap
    // object gets heap memory even while an arena is active. The two extra bytes hold the tag and
    // the NUL, so "abc" takes 5.
    if (arena && CKivThreadArenaUI::OnCurrentStack(this)) {
        raw = static_cast<char*>(arena->Allocate(length + 2));
        raw[0] = kFromArena;
    } else {
        raw = new char[length + 2];
        raw[0] = kFromHeap;
    }
    return raw + 1;
}

void CKivString::Release() noexcept {
    // Arena buffers are just dropped; their bytes come back at the next Rewind. Heap blocks start
    // at the tag, one byte before the text.
    if (m_text != g_emptyText && m_text[-1] == kFromHeap) delete[] (m_text - 1);
    m_text = g_emptyText;
}

void CKivString::Take(CKivString& other) {
    // A scratch buffer is recycled when the pass ends: only another string
    // on the stack, which dies first, may keep it.
    if (other.m_text != g_emptyText && other.m_text[-1] == kFromArena && !CKivThreadArenaUI::OnCurrentStack(this)) {
        Assign(other.m_text);
        other.Release();
        return;
    }
    // Otherwise the pointer changes hands along with its tag, so a stack string may end up owning
    // a heap buffer and will still free it.
    Release();
    m_text = other.m_text;
    other.m_text = g_emptyText;
}

// The buffer must come from Allocate, since Release will later read the tag in front of it.
void CKivString::Adopt(char* buffer) noexcept {
    Release();
    m_text = buffer ? buffer : g_emptyText;
}

void CKivString::Assign(const char* text) { Assign(text, text ? static_cast<int>(strlen(text)) : 0); }
void CKivString::Assign(const CKivString& other) { if (this != &other) Assign(other.m_text); }

void CKivString::Assign(const char* text, int length) {
    // A text starting with NUL counts as empty whatever length says. Otherwise length bytes must
    // be readable, as they are copied without looking for a NUL.
    if (!text || length <= 0 || text[0] == '\0') {
        Release();
        return;
    }
    // The source may point into our own buffer: build the new one first.
    char* buffer = Allocate(static_cast<size_t>(length));
    memcpy(buffer, text, static_cast<size_t>(length));
    buffer[length] = '\0';
    Adopt(buffer);
}

void CKivString::Append(const char* text) {
    if (!text || !*text) return;
    size_t oldLength = strlen(m_text), addLength = strlen(text);
    char* buffer = Allocate(oldLength + addLength);
    memcpy(buffer, m_text, oldLength);
    memcpy(buffer + oldLength, text, addLength + 1);
    Adopt(buffer);
}

int CKivString::GetLength() const noexcept { return static_cast<int>(strlen(m_text)); }

bool CKivString::IsEqual(const char* other) const noexcept {
    if (IsEmpty() || !other || !*other) return false;
    return strcmp(m_text, other) == 0;
}

bool CKivString::IsEqualNoCase(const char* other) const noexcept {
    if (IsEmpty() || !other || !*other) return false;
    size_t n = strlen(m_text);
    return strlen(other) == n && EqualNoCase(m_text, other, n);
}

int CKivString::Find(char c, int start) const noexcept {
    int length = GetLength();
    if (start < 0 || start >= length) return -1;
    const char* hit = static_cast<const char*>(memchr(m_text + start, c, static_cast<size_t>(length - start)));
    return hit ? static_cast<int>(hit - m_text) : -1;
}

int CKivString::Find(const char* needle, int start) const noexcept {
    if (!needle || !*needle) return -1;
    int length = GetLength();
    if (start < 0 || start >= length) return -1;
    const char* hit = strstr(m_text + start, needle);
    return hit ? static_cast<int>(hit - m_text) : -1;
}

int CKivString::FindNoCase(const char* needle, int start) const noexcept {
    if (!needle || !*needle) return -1;
    int length = GetLength();
    int needleLength = static_cast<int>(strlen(needle));
    if (start < 0 || start >= length) return -1;
    char first = ToLowerAscii(needle[0]);
    for (int i = start; i + needleLength <= length; ++i) {
        if (ToLowerAscii(m_text[i]) != first) continue;
        if (EqualNoCase(m_text + i, needle, static_cast<size_t>(needleLength))) return i;
    }
    return -1;
}

CKivString CKivString::Mid(int pos, int count) const {
    int length = GetLength();
    // A range past the end yields an empty string instead of a shortened one: Left(5) of "abc" is
    // empty. Comparing with length - pos keeps a huge count from overflowing the sum.
    if (pos < 0 || pos >= length || count <= 0 || count > length - pos) return CKivString();
    return CKivString(m_text + pos, count);
}

void CKivString::Delete(int pos, int count) {
    int length = GetLength();
    if (pos < 0 || pos >= length || count <= 0 || count > length - pos) return;
    // The extra byte moves the NUL too: deleting 2 at position 1 from "abcdef" moves 4 bytes and
    // leaves "adef".
    memmove(m_text + pos, m_text + pos + count, static_cast<size_t>(length - pos - count + 1));
    if (m_text[0] == '\0') Release();
}

void CKivString::Replace(const char* oldText, const char* newText) {
    if (IsEmpty() || !oldText || !*oldText) return;
    newText = Safe(newText);
    size_t oldLength = strlen(oldText), newLength = strlen(newText);
    std::vector<size_t> hits;
    // Matches are taken left to right without overlap, so "aaa" holds "aa" once.
    for (const char* p = strstr(m_text, oldText); p; p = strstr(p + oldLength, oldText))
        hits.push_back(static_cast<size_t>(p - m_text));
    if (hits.empty()) return;
    if (oldLength == newLength) {
        for (size_t at : hits) memcpy(m_text + at, newText, newLength);
        return;
    }
    size_t length = strlen(m_text);
    // Replacing "-" by "::" in "a-b-c" gives 5 - 2 + 4 = 7. Subtracting first cannot wrap, as the
    // matches do not overlap.
    size_t finalLength = length - hits.size() * oldLength + hits.size() * newLength;
    if (finalLength == 0) {
        Release();
        return;
    }
    char* buffer = Allocate(finalLength);
    size_t from = 0, to = 0;
    for (size_t at : hits) {
        memcpy(buffer + to, m_text + from, at - from);
        to += at - from;
        memcpy(buffer + to, newText, newLength);
        to += newLength;
        from = at + oldLength;
    }
    memcpy(buffer + to, m_text + from, length - from + 1);
    Adopt(buffer);
}

void CKivString::Remove(char c) {
    char text[2] = {c, '\0'};
    Replace(text, "");
}

void CKivString::TrimLeft(const char* token) {
    if (IsEmpty() || !token || !*token) return;
    // Whole tokens are skipped: "ab" on "ababac" skips 4 and leaves "ac". strncmp stops at the
    // NUL, so the scan does not run past the end.
    size_t tokenLength = strlen(token), skip = 0;
    while (strncmp(m_text + skip, token, tokenLength) == 0) skip += tokenLength;
    if (skip) Assign(m_text + skip);
}

void CKivString::TrimRight(const char* token) {
    if (IsEmpty() || !token || !*token) return;
    size_t tokenLength = strlen(token), length = strlen(m_text);
    while (length >= tokenLength && memcmp(m_text + length - tokenLength, token, tokenLength) == 0)
        length -= tokenLength;
    m_text[length] = '\0';
    if (length == 0) Release();
}

// Only A to Z and a to z change, whatever the locale; the bytes of multibyte UTF-8 characters stay
// as they are.
void CKivString::MakeLower() noexcept { for (char* p = m_text; *p; ++p) *p = ToLowerAscii(*p); }
void CKivString::MakeUpper() noexcept { for (char* p = m_text; *p; ++p) *p = ToUpperAscii(*p); }

void CKivString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CKivString::FormatV(const char* format, va_list args) {
    if (!format) {
        Release();
        return;
    }
    // Formatting goes to a local buffer first, so an argument may point at this string's own text.
    // The buffer takes 64000 bytes of the calling thread's stack.
    char buffer[kFormatLimit];
    int written = vsnprintf(buffer, sizeof buffer, format, args);
    if (written <= 0) {
        Release();
        return;
    }
    Assign(buffer);
}

int CKivString::FormatTo(char* buffer, int size, const char* format, ...) {
    if (!buffer || size <= 0) return 0;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(buffer, static_cast<size_t>(size), Safe(format), args);
    va_end(args);
    if (written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the uncut length: with size 8 and 12 characters of output, 7 were written.
    return written < size ? written : size - 1;
}

unsigned CKivString::ToUInt() const noexcept {
    unsigned value = 0;
    // Parsing stops at the first character that is not a digit of the number: "12px" gives 12,
    // "px" gives 0.
    if (sscanf(m_text, "%u", &value) != 1) return 0;
    return value;
}

bool CKivString::NewGuid() {
    unsigned char b[16];
    // On failure the string keeps its old text.
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return false;
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    unsigned long long last = 0;
    for (int i = 10; i < 16; ++i) last = (last << 8) | b[i];
    char text[40];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
             static_cast<unsigned>(b[0]) << 24 | static_cast<unsigned>(b[1]) << 16 | static_cast<unsigned>(b[2]) << 8 | b[3],
             b[4] << 8 | b[5],
             b[6] << 8 | b[7], b[8] << 8 | b[9], last);
    Assign(text);
    return true;
}
