/*
 * Pins down the exact hash values, the behaviour of the string and integer hash tables, and the
 * linked list. The hash values are fixed numbers, so a changed hash function fails here even if
 * the tables still work with it. The table tests go through insertion, lookup, removal and
 * iteration, and the list test follows one list until it is empty.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/CKivHash.h"
#include "runtime/CKivList.h"

TEST(CKivHash, TextHashIsTimes33OverSignedBytes) {
    EXPECT_EQ(kivhash::HashKey(""), 0u);
    EXPECT_EQ(kivhash::HashKey("a"), 97u);
    // Each step multiplies by 33 and adds the byte: 97 * 33 + 98 = 3299.
    EXPECT_EQ(kivhash::HashKey("ab"), 97u * 33u + 98u);
    // A byte above 0x7f counts as negative.
    EXPECT_EQ(kivhash::HashKey("\xff"), 0xffffffffu);
    // The last byte adds -1: 3201 - 1 = 3200.
    EXPECT_EQ(kivhash::HashKey("a\xff"), 97u * 33u - 1u);
}

TEST(CKivHash, IntegerHashIsOneParkMillerStep) {
    EXPECT_EQ(kivhash::HashKey(1), 16807u);
    EXPECT_EQ(kivhash::HashKey(0), 0u);
    // (16807 * 127773) mod (2^31 - 1) = 2836 * -1 + 2^31 - 1
    EXPECT_EQ(kivhash::HashKey(127773), 2147480811u);
    // The product needs 64 bits before the reduction; the expected result is 1073666192.
    EXPECT_EQ(kivhash::HashKey(1073741819), static_cast<uint32_t>((16807ull * 1073741819ull) % 2147483647ull));
}

TEST(CKivHash, DuplicateInsertKeepsTheFirstValue) {
    CKivStringHash<int> table;
    EXPECT_TRUE(table.Insert("alice", 1));
    EXPECT_FALSE(table.Insert("alice", 2));
    // ASSERT stops the test here, so the next line can't dereference null.
    ASSERT_NE(table.Lookup("alice"), nullptr);
    EXPECT_EQ(*table.Lookup("alice"), 1);
    EXPECT_EQ(table.GetCount(), 1u);
}

TEST(CKivHash, KeysAreCaseSensitiveAndEmptyKeysAreNeverFound) {
    CKivStringHash<int> table;
    EXPECT_TRUE(table.Insert("Bob", 1));
    EXPECT_TRUE(table.Insert("bob", 2));
    EXPECT_EQ(*table.Lookup("Bob"), 1);
    EXPECT_EQ(*table.Lookup("bob"), 2);
    EXPECT_EQ(table.Lookup(""), nullptr);
    EXPECT_EQ(table.Lookup(nullptr), nullptr);
}

TEST(CKivHash, RemoveHandsBackTheValue) {
    CKivStringHash<int> table;
    EXPECT_FALSE(table.Remove("none"));  // bucket array not allocated yet
    table.Insert("x", 7);
    int out = 0;
    EXPECT_TRUE(table.Remove("x", &out));
    EXPECT_EQ(out, 7);
    EXPECT_FALSE(table.Remove("x"));
    EXPECT_EQ(table.GetCount(), 0u);
}

TEST(CKivHash, IterationVisitsEveryEntryOnceAcrossChains) {
    CKivIntHash<int> table(4);  // few buckets: long chains
    for (int k = 0; k < 50; ++k) table.Insert(k, k * 10);
    std::set<int> seen;
    for (auto* node = table.First(); node; node = table.Next(node)) {
        EXPECT_EQ(node->value, node->key * 10);
        // insert reports false for a key already seen, so a repeated visit fails here, while the
        // size check below catches a missed one.
        EXPECT_TRUE(seen.insert(node->key).second);
    }
    EXPECT_EQ(seen.size(), 50u);
    table.RemoveAll();
    EXPECT_EQ(table.First(), nullptr);
    // Key 3 was in the table before, so a successful insert shows that RemoveAll dropped it and
    // left the table usable.
    EXPECT_TRUE(table.Insert(3, 3));
}

TEST(CKivList, AppendPopAndRemoveInTheMiddle) {
    CKivList<CKivString> list;
    list.AddTail("one");
    auto* two = list.AddTail("Two");
    list.AddTail("three");
    EXPECT_EQ(list.FindNoCase("TWO"), 1);
    EXPECT_EQ(list.FindNoCase("four"), -1);
    list.Remove(two);
    EXPECT_EQ(list.GetCount(), 2);
    // Removing the middle node moves "three" from index 2 to 1.
    EXPECT_EQ(list.FindNoCase("three"), 1);
    CKivString head;
    ASSERT_TRUE(list.RemoveHead(&head));
    EXPECT_STREQ(head, "one");
    ASSERT_TRUE(list.RemoveHead(&head));
    EXPECT_FALSE(list.RemoveHead(&head));
    EXPECT_TRUE(list.IsEmpty());
    // Taking the last head must clear the tail as well.
    EXPECT_EQ(list.GetTail(), nullptr);
}
