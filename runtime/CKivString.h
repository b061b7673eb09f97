#pragma once
// The library's byte string: one pointer to a NUL-terminated buffer, no
// stored length. Empty strings point at a shared static text and compare
// unequal to everything, including another empty string. A string on a
// framework thread's stack takes its buffer from the thread's scratch arena
// (CKivThreadArenaUI), any other from the heap; a hidden byte before the text
// tells which.

#include <cstdarg>
#include <cstddef>

class CKivString {
public:
    CKivString() noexcept;
    CKivString(const char* text);  // NOLINT: implicit from C text on purpose
    CKivString(const char* text, int length);
    CKivString(const CKivString& other);
    CKivString(CKivString&& other) noexcept;
    ~CKivString();

    CKivString& operator=(const CKivString& other);
    CKivString& operator=(CKivString&& other) noexcept;
    CKivString& operator=(const char* text);

    void Assign(const char* text);
    void Assign(const char* text, int length);
    void Assign(const CKivString& other);
    void Append(const char* text);
    CKivString& operator+=(const char* text) { Append(text); return *this; }

    const char* GetBuffer() const noexcept { return m_text; }
    operator const char*() const noexcept { return m_text; }  // NOLINT
    int GetLength() const noexcept;
    bool IsEmpty() const noexcept { return m_text[0] == '\0'; }

    // Texts compare with IsEqual: == and != would compare addresses.
    bool operator==(const CKivString&) const = delete;
    bool operator==(const char*) const = delete;

    // False whenever either side is empty.
    bool IsEqual(const char* other) const noexcept;
    bool IsEqualNoCase(const char* other) const noexcept;
    // True whenever either side is empty.
    bool IsDiffer(const char* other) const noexcept { return !IsEqual(other); }

    int Find(char c, int start = 0) const noexcept;
    int Find(const char* needle, int start = 0) const noexcept;
    int FindNoCase(const char* needle, int start = 0) const noexcept;
    bool ContainsNoCase(const char* needle) const noexcept { return FindNoCase(needle, 0) != -1; }

    // Empty unless 0 <= pos < length, count > 0 and pos + count <= length.
    CKivString Mid(int pos, int count) const;
    CKivString Left(int count) const { return Mid(0, count); }
    void Delete(int pos, int count);

    void Replace(const char* oldText, const char* newText);
    void Remove(const char* text) { Replace(text, ""); }
    void Remove(char c);

    // Tokens are whole texts, not character sets.
    void TrimLeft(const char* token);
    void TrimRight(const char* token);
    void Trim(const char* token) { TrimLeft(token); TrimRight(token); }

    void MakeLower() noexcept;
    void MakeUpper() noexcept;

    // printf-style; at most kFormatLimit - 1 characters, longer output is cut.
    static constexpr int kFormatLimit = 64000;
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args);
    // Formats into a caller buffer of the given size; returns the length written.
    static int FormatTo(char* buffer, int size, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // Leading unsigned decimal number; 0 when the text holds none.
    unsigned ToUInt() const noexcept;
    // A random (version 4) GUID as 8-4-4-4-12 lower-case hex digits.
    bool NewGuid();

    friend CKivString operator+(const CKivString& a, const CKivString& b);
    friend CKivString operator+(const CKivString& a, const char* b);
    friend CKivString operator+(const char* a, const CKivString& b);

private:
    void Adopt(char* buffer) noexcept;
    void Release() noexcept;
    // A buffer for length bytes and the NUL, from the arena or the heap as this object's place says.
    char* Allocate(size_t length);
    // Moves other's text here; a scratch buffer is copied unless this string is on the stack too.
    void Take(CKivString& other);

    char* m_text;
};

inline CKivString operator+(const CKivString& a, const char* b) { CKivString r(a); r.Append(b); return r; }
inline CKivString operator+(const CKivString& a, const CKivString& b) { return a + b.GetBuffer(); }
inline CKivString operator+(const char* a, const CKivString& b) { CKivString r(a); r.Append(b); return r; }
