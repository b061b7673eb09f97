/*
 * Keeps values in heap nodes linked both ways, with the two ends and a count in the list.
 * RemoveHead and RemoveAll go through Remove, which alone repairs links, ends and count. A node
 * pointer from AddTail stays valid until that node is removed, so a caller can keep it as a
 * handle.
 */
#pragma once
// Doubly linked list with O(1) append, pop from the head and removal of a known node.

#include <type_traits>
#include <utility>

#include "runtime/CKivString.h"

template <typename T>
class CKivList {
public:
    struct Node {
        Node* next;
        Node* prev;
        T value;
    };

    CKivList() = default;
    ~CKivList() { RemoveAll(); }
    CKivList(const CKivList&) = delete;
    CKivList& operator=(const CKivList&) = delete;

    Node* AddTail(T value) {
        Node* node = new Node{nullptr, m_tail, std::move(value)};
        (m_tail ? m_tail->next : m_head) = node;
        m_tail = node;
        ++m_count;
        return node;
    }

    bool RemoveHead(T* out) {
        if (!m_head) return false;
        Node* node = m_head;
        // The value is moved out first because Remove deletes the node.
        if (out) *out = std::move(node->value);
        Remove(node);
        return true;
    }

    // The node must still be linked in this list: a missing neighbour is read as being at that
    // end, and m_head or m_tail is changed instead.
    void Remove(Node* node) {
        (node->prev ? node->prev->next : m_head) = node->next;
        (node->next ? node->next->prev : m_tail) = node->prev;
        delete node;
        --m_count;
    }

    void RemoveAll() {
        while (m_head) Remove(m_head);
    }

    Node* GetHead() const { return m_head; }
    Node* GetTail() const { return m_tail; }
    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // Index of the first element equal to text ignoring case, or -1.
    int FindNoCase(const char* text) const requires std::is_same_v<T, CKivString> {
        int index = 0;
        for (Node* node = m_head; node; node = node->next, ++index)
            if (node->value.IsEqualNoCase(text)) return index;
        return -1;
    }

private:
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    int m_count = 0;
};
