/*
 * Maps keys to values through an array of linked chains, picked by hash modulo the bucket count.
 * The array is allocated by the first insertion or on request, so the other methods treat a null
 * array as an empty map. Iteration stores no position: it finds its bucket again from the node's
 * key. Nothing here locks, so threads sharing a map need their own lock.
 */
#pragma once
// Fixed-bucket hash map with separate chaining. The table never grows; values
// are not destroyed by the table (owners destroy what they remove).

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/CKivString.h"

namespace kivhash {
// h = h * 33 + signed byte, wrapping in 32 bits.
inline uint32_t HashKey(const char* key) {
    uint32_t h = 0;
    // "ab" gives 97 * 33 + 98 = 3299. Bytes from 0x80 up count as negative, so 0xFF subtracts 1. A
    // null key hashes like an empty one, to 0.
    for (const char* p = key ? key : ""; *p; ++p)
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}
// One Park-Miller minimal-standard step, Schrage's method.
inline uint32_t HashKey(int32_t k) {
    // Splitting k keeps the products within 32 bits. For k = 127774 both hi and lo are 1, and t =
    // 16807 - 2836 = 13971.
    int32_t hi = k / 127773, lo = k % 127773;
    int32_t t = 16807 * lo - 2836 * hi;
    if (t < 0) t += 2147483647;
    return static_cast<uint32_t>(t);
}
inline bool KeyEqual(const CKivString& a, const char* b) { return a.IsEqual(b); }
inline bool KeyEqual(int32_t a, int32_t b) { return a == b; }
// Empty texts never compare equal, so a search for one could not succeed; integers are all usable,
// 0 included.
inline bool KeyUsable(const char* key) { return key && *key; }
inline bool KeyUsable(int32_t) { return true; }
}  // namespace kivhash

template <typename Key, typename KeyArg, typename Value>
class CKivHash {
public:
    struct Node {
        Node* next;
        Key key;
        Value value;
    };

    explicit CKivHash(uint32_t buckets = 16) : m_bucketCount(buckets ? buckets : 16) {}
    ~CKivHash() { RemoveAll(); }
    CKivHash(const CKivHash&) = delete;
    CKivHash& operator=(const CKivHash&) = delete;

    // Drops every entry and sets the bucket count for the next insertion.
    void InitHashTable(uint32_t buckets, bool allocateNow = false) {
        RemoveAll();
        m_bucketCount = buckets ? buckets : 16;
        if (allocateNow) m_buckets = std::make_unique<Node*[]>(m_bucketCount);
    }

    bool Insert(KeyArg key, Value value) {
        uint32_t bucket = kivhash::HashKey(key) % m_bucketCount;
        // A duplicate key leaves the stored value as it was.
        if (Find(key, bucket)) return false;
        if (!m_buckets) m_buckets = std::make_unique<Node*[]>(m_bucketCount);
        m_buckets[bucket] = new Node{m_buckets[bucket], Key(key), std::move(value)};
        ++m_count;
        return true;
    }

    Value* Lookup(KeyArg key) const {
        Node* node = Find(key, kivhash::HashKey(key) % m_bucketCount);
        // The pointer stays valid across later insertions, since nodes do not move; it ends with
        // the removal of the entry.
        return node ? &node->value : nullptr;
    }

    bool Remove(KeyArg key, Value* out = nullptr) {
        if (!m_buckets || !kivhash::KeyUsable(key)) return false;
        // link addresses the pointer that leads to the node, so the first node of a chain is
        // unlinked like any other.
        Node** link = &m_buckets[kivhash::HashKey(key) % m_bucketCount];
        for (; *link; link = &(*link)->next) {
            if (!kivhash::KeyEqual((*link)->key, key)) continue;
            Node* node = *link;
            *link = node->next;
            if (out) *out = std::move(node->value);
            delete node;
            --m_count;
            return true;
        }
        return false;
    }

    void RemoveAll() {
        if (m_buckets) {
            for (uint32_t i = 0; i < m_bucketCount; ++i) {
                for (Node* node = m_buckets[i]; node;) {
                    Node* next = node->next;
                    delete node;
                    node = next;
                }
            }
        }
        // Freeing the array lets InitHashTable change the bucket count; the next array is
        // allocated with the new size.
        m_buckets.reset();
        m_count = 0;
    }

    uint32_t GetCount() const { return m_count; }
    uint32_t GetBucketCount() const { return m_bucketCount; }

    // Iteration: First(), then Next(node) until null.
    Node* First() const { return FirstFrom(0); }
    Node* Next(const Node* node) const {
        if (!node) return nullptr;
        if (node->next) return node->next;
        // A chain that ends in bucket 3 continues at bucket 4. The node is read here, so get its
        // successor before removing it.
        return FirstFrom(kivhash::HashKey(KeyOf(node)) % m_bucketCount + 1);
    }

private:
    static KeyArg KeyOf(const Node* node) {
        if constexpr (std::is_same_v<Key, CKivString>) return node->key.GetBuffer();
        else return node->key;
    }
    Node* FirstFrom(uint32_t bucket) const {
        if (!m_buckets) return nullptr;
        for (; bucket < m_bucketCount; ++bucket)
            if (m_buckets[bucket]) return m_buckets[bucket];
        return nullptr;
    }
    Node* Find(KeyArg key, uint32_t bucket) const {
        if (!m_buckets || !kivhash::KeyUsable(key)) return nullptr;
        for (Node* node = m_buckets[bucket]; node; node = node->next)
            if (kivhash::KeyEqual(node->key, key)) return node;
        return nullptr;
    }

    std::unique_ptr<Node*[]> m_buckets;
    uint32_t m_bucketCount;
    uint32_t m_count = 0;
};

template <typename Value>
using CKivStringHash = CKivHash<CKivString, const char*, Value>;
template <typename Value>
using CKivIntHash = CKivHash<int32_t, int32_t, Value>;
