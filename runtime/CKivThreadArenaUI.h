#pragma once
// A framework thread's scratch area for the strings that live on its stack.
// Such strings die before the job or handler that made them returns, so the
// loop recycles the whole area before each pass: in steady state every
// stack-local string of a pass is carved from one block with a bump pointer.
//
//   Allocate: the next n bytes of the current block; when they do not fit,
//             the block is retired and a block of exactly n bytes is made.
//   Rewind:   the blocks become one block of the total size (or all are
//             freed once the total passes kResetBytes or the rewinds pass
//             kResetRewinds); nothing handed out before stays valid.

#include <cstddef>
#include <cstdint>
#include <vector>

class CKivThreadArenaUI {
public:
    static constexpr size_t kResetBytes = 8000000;
    static constexpr uint64_t kResetRewinds = 40000000;

    CKivThreadArenaUI() = default;
    ~CKivThreadArenaUI();
    CKivThreadArenaUI(const CKivThreadArenaUI&) = delete;
    CKivThreadArenaUI& operator=(const CKivThreadArenaUI&) = delete;

    void* Allocate(size_t n);
    void Rewind();

    size_t Total() const { return m_total; }
    size_t Capacity() const { return m_capacity; }
    size_t Used() const { return m_used; }
    uint64_t Rewinds() const { return m_rewinds; }

    // The arena of the calling thread while a Scope is active, else null.
    static CKivThreadArenaUI* Current();
    // Whether the object lies on the calling thread's stack (known while a Scope is active).
    static bool OnCurrentStack(const void* object);

    // Makes the arena the calling thread's for its lifetime.
    class Scope {
    public:
        explicit Scope(CKivThreadArenaUI& arena);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CKivThreadArenaUI* m_previous;
    };

private:
    void FreeAll();

    unsigned char* m_block = nullptr;
    size_t m_capacity = 0;
    size_t m_used = 0;
    size_t m_total = 0;
    uint64_t m_rewinds = 0;
    std::vector<unsigned char*> m_retired;
};
