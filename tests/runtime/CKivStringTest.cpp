/*
 * Pins down how the string class behaves at its edges: null and empty input, ranges that do not
 * fit, sources inside its own buffer and output that is too long. Each test builds small strings,
 * applies one group of operations and compares the resulting text. Tables of cases are used where
 * many inputs share one rule. The common pattern is that bad input gives an empty string, -1 or no
 * change.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/CKivString.h"

// An empty or null side makes both comparisons false, even when both sides are empty. IsDiffer is
// the exact negation of IsEqual, so two empty strings count as different.
TEST(CKivString, EmptySidesNeverCompareEqual) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
        bool equalNoCase;
    };
    const Case cases[] = {
        {"", "", false, false},       {"", nullptr, false, false}, {"abc", "", false, false},
        {"", "abc", false, false},    {"abc", "abc", true, true},  {"abc", "ABC", false, true},
        {"abc", "abcd", false, false}, {"ab\xe9", "AB\xe9", false, true},
    };
    for (const Case& c : cases) {
        // Adding a null pointer to a std::string is undefined, so a null b is printed as text.
        SCOPED_TRACE(std::string("'") + c.a + "' vs '" + (c.b ? c.b : "(null)") + "'");
        CKivString s(c.a);
        EXPECT_EQ(s.IsEqual(c.b), c.equal);
        EXPECT_EQ(s.IsDiffer(c.b), !c.equal);
        EXPECT_EQ(s.IsEqualNoCase(c.b), c.equalNoCase);
    }
}

TEST(CKivString, NullAndEmptySourcesGiveTheEmptyString) {
    CKivString s("x");
    s.Assign(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(s.GetBuffer(), "");
    s.Assign("abc", 0);
    EXPECT_TRUE(s.IsEmpty());
    s.Assign("abc", -4);
    EXPECT_TRUE(s.IsEmpty());
    s.Assign("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    EXPECT_TRUE((CKivString() + CKivString()).IsEmpty());
    EXPECT_STREQ(CKivString("ab") + "cd", "abcd");
    EXPECT_STREQ("ab" + CKivString("cd"), "abcd");
    s.Append(nullptr);
    s.Append("");
    EXPECT_STREQ(s, "abc");
}

TEST(CKivString, AssignFromOwnBufferIsSafe) {
    CKivString s("hello world");
    // The source lies inside the buffer being replaced. Freeing or overwriting that buffer before
    // the copy would lose "world", which starts at offset 6.
    s.Assign(s.GetBuffer() + 6);
    EXPECT_STREQ(s, "world");
    s.Append(s.GetBuffer());
    EXPECT_STREQ(s, "worldworld");
    s = s;
    EXPECT_STREQ(s, "worldworld");
}

// A range that does not fit completely gives an empty string, not the part that exists: Mid(4, 3)
// would need index 6 of a six-character string, so "ef" is not returned. Left follows the same
// rule.
TEST(CKivString, MidNeverClips) {
    CKivString s("abcdef");
    EXPECT_STREQ(s.Mid(1, 3), "bcd");
    EXPECT_STREQ(s.Mid(0, 6), "abcdef");
    EXPECT_TRUE(s.Mid(4, 3).IsEmpty());  // runs past the end
    EXPECT_TRUE(s.Mid(-1, 2).IsEmpty());
    EXPECT_TRUE(s.Mid(6, 1).IsEmpty());
    EXPECT_TRUE(s.Mid(2, 0).IsEmpty());
    EXPECT_STREQ(s.Left(2), "ab");
    EXPECT_TRUE(s.Left(7).IsEmpty());
}

TEST(CKivString, DeleteOnlyWithinBounds) {
    CKivString s("abcdef");
    // 4 + 3 is 7, beyond the length of 6, so nothing is deleted, not even the tail "ef".
    s.Delete(4, 3);
    EXPECT_STREQ(s, "abcdef");
    s.Delete(1, 2);
    EXPECT_STREQ(s, "adef");
    s.Delete(0, 4);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CKivString, FindVariants) {
    CKivString s("Via: SIP/2.0/UDP host;BRANCH=z9");
    EXPECT_EQ(s.Find(':'), 3);
    EXPECT_EQ(s.Find(':', 4), -1);
    EXPECT_EQ(s.Find('V', 100), -1);
    EXPECT_EQ(s.Find("SIP"), 5);
    EXPECT_EQ(s.Find("SIP", 6), -1);
    EXPECT_EQ(s.Find(""), -1);
    EXPECT_EQ(s.Find(nullptr), -1);
    EXPECT_EQ(s.FindNoCase("branch"), 22);
    // The start index is inclusive: "UDP" begins at 13, so a search from 13 finds it and one from
    // 14 does not.
    EXPECT_EQ(s.FindNoCase("udp", 13), 13);
    EXPECT_EQ(s.FindNoCase("udp", 14), -1);
    EXPECT_TRUE(s.ContainsNoCase("sip/2.0"));
    EXPECT_FALSE(s.ContainsNoCase("tcp"));
}

// The token is taken off repeatedly at the trimmed end: "ababx" loses "ab" twice. "baa" keeps its
// left side because it starts with b.
TEST(CKivString, TrimRemovesWholeTokensOnly) {
    CKivString a("ababx");
    a.TrimLeft("ab");
    EXPECT_STREQ(a, "x");
    CKivString b("baa");
    b.TrimLeft("a");
    EXPECT_STREQ(b, "baa");
    b.TrimRight("a");
    EXPECT_STREQ(b, "b");
    CKivString c("\r\n\r\nbody\r\n");
    c.Trim("\r\n");
    EXPECT_STREQ(c, "body");
    CKivString d("aaaa");
    d.Trim("a");
    EXPECT_TRUE(d.IsEmpty());
}

// Matches are consumed from the left without sharing characters, so "aaaa" holds two of "aa" and
// becomes "bb". An empty search text changes nothing, and a null replacement deletes the matches.
TEST(CKivString, ReplaceIsNonOverlappingLeftToRight) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"aaa", "a", "bb", "bbbbbb"}, {"aaaa", "aa", "b", "bb"},     {"abcabc", "bc", "XY", "aXYaXY"},
        {"abc", "", "x", "abc"},      {"abc", "abc", "", ""},        {"abc", "z", "y", "abc"},
        {"", "a", "b", ""},           {"a.b.c", ".", nullptr, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CKivString s(c.text);
        s.Replace(c.from, c.to);
        EXPECT_STREQ(s, c.expected);
    }
}

TEST(CKivString, ReplaceInLongTextMatchesShortText) {
    // Puts the matches behind 9000 other characters; the result must be the short case "aaa" to
    // "bbbbbb" with the same prefix.
    std::string longText(9000, 'x');
    longText += "aaa";
    CKivString s(longText.c_str());
    s.Replace("a", "bb");
    EXPECT_EQ(std::string(s), std::string(9000, 'x') + "bbbbbb");
    s.Remove('x');
    EXPECT_STREQ(s, "bbbbbb");
}

TEST(CKivString, CaseMappingTouchesAsciiLettersOnly) {
    // The bytes e9 and c9 differ by 0x20, just as ASCII case pairs do, so a mapping without a
    // check for letters would change them.
    CKivString s("aZ09-\xe9\xc9");
    s.MakeUpper();
    EXPECT_STREQ(s, "AZ09-\xe9\xc9");
    s.MakeLower();
    EXPECT_STREQ(s, "az09-\xe9\xc9");
}

TEST(CKivString, FormatCutsAtTheScratchLimit) {
    CKivString s;
    s.Format("%s:%d", "port", 5060);
    EXPECT_STREQ(s, "port:5060");
    s.Format("%s", "");
    EXPECT_TRUE(s.IsEmpty());
    std::string huge(70000, 'q');
    s.Format("%s", huge.c_str());
    // One position goes to the terminator, so a result that is cut holds kFormatLimit - 1
    // characters.
    EXPECT_EQ(s.GetLength(), CKivString::kFormatLimit - 1);
    char small[6];
    // The return value is the number of characters stored, 5 in a buffer of 6, and not the 7 the
    // full number would need as snprintf reports it.
    EXPECT_EQ(CKivString::FormatTo(small, sizeof small, "%d", 1234567), 5);
    EXPECT_STREQ(small, "12345");
}

// Leading blanks are skipped and reading stops at the first character that is no digit. Text
// without a number gives 0, which a caller cannot tell from a real zero.
TEST(CKivString, ToUIntReadsLeadingNumber) {
    EXPECT_EQ(CKivString("3600;foo").ToUInt(), 3600u);
    EXPECT_EQ(CKivString(" 42").ToUInt(), 42u);
    EXPECT_EQ(CKivString("abc").ToUInt(), 0u);
    EXPECT_EQ(CKivString("").ToUInt(), 0u);
}

TEST(CKivString, NewGuidIsVersion4InFixedLayout) {
    CKivString a, b;
    ASSERT_TRUE(a.NewGuid());
    ASSERT_TRUE(b.NewGuid());
    EXPECT_FALSE(a.IsEqual(b));
    std::string g(a);
    ASSERT_EQ(g.size(), 36u);
    for (size_t i = 0; i < g.size(); ++i) {
        // The cast matters because isxdigit and isupper are undefined for negative char values.
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(g[i], '-');
        else EXPECT_TRUE(isxdigit(static_cast<unsigned char>(g[i])) && !isupper(static_cast<unsigned char>(g[i])));
    }
    // Index 14 opens the third group, just after the hyphen at 13, and carries the version digit.
    EXPECT_EQ(g[14], '4');
}
