/*
 * Hands out bytes for short-lived strings by advancing an offset in one block, with a new block
 * when the request does not fit. Rewind makes the blocks one of their combined size, so a later
 * pass with the same demand needs no further allocation. Scope installs the arena in a
 * thread-local pointer and records the thread's stack bounds, which OnCurrentStack compares
 * addresses with.
 */
#include "runtime/CKivThreadArenaUI.h"

#include <pthread.h>

#include "runtime/KivFastTls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KIV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KIV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KIV_POISON(p, n) ((void)(p), (void)(n))
#define KIV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {
KIV_FAST_TLS thread_local CKivThreadArenaUI* t_arena = nullptr;
KIV_FAST_TLS thread_local const char* t_stackLow = nullptr;
KIV_FAST_TLS thread_local const char* t_stackHigh = nullptr;
}  // namespace

CKivThreadArenaUI::~CKivThreadArenaUI() { FreeAll(); }

void* CKivThreadArenaUI::Allocate(size_t n) {
    if (m_block && m_used + n <= m_capacity) {
        unsigned char* p = m_block + m_used;
        // Nothing is rounded up for alignment, so the memory suits byte data only.
        m_used += n;
        KIV_UNPOISON(p, n);
        return p;
    }
    if (m_block) m_retired.push_back(m_block);
    m_block = new unsigned char[n];
    m_capacity = m_used = n;
    m_total += n;
    return m_block;
}

void CKivThreadArenaUI::Rewind() {
    if (m_total == 0) return;
    if (++m_rewinds > kResetRewinds || m_total > kResetBytes) {
        FreeAll();
        m_rewinds = 0;
        return;
    }
    if (!m_retired.empty()) {
        // FreeAll clears m_total, hence the copy. Blocks of 10 and 20 bytes become one of 30.
        size_t total = m_total;
        FreeAll();
        m_total = total;
        m_block = new unsigned char[total];
        m_capacity = total;
    }
    m_used = 0;
    KIV_POISON(m_block, m_capacity);  // a string kept past its pass reads poison, not the next pass's text
}

void CKivThreadArenaUI::FreeAll() {
    for (unsigned char* block : m_retired) delete[] block;
    m_retired.clear();
    if (m_block) {
        KIV_UNPOISON(m_block, m_capacity);
        delete[] m_block;
    }
    m_block = nullptr;
    m_capacity = m_used = m_total = 0;
}

CKivThreadArenaUI* CKivThreadArenaUI::Current() { return t_arena; }

bool CKivThreadArenaUI::OnCurrentStack(const void* object) {
    auto* p = static_cast<const char*>(object);
    // Before a thread's first Scope both bounds are null, so this is false for every object and
    // strings use the heap.
    return p >= t_stackLow && p < t_stackHigh;
}

CKivThreadArenaUI::Scope::Scope(CKivThreadArenaUI& arena) : m_previous(t_arena) {
    t_arena = &arena;
    // Looked up once per thread and kept after the Scope ends; if the lookup fails, the bounds
    // stay null and the next Scope tries again.
    if (!t_stackLow) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
                t_stackLow = static_cast<const char*>(low);
                t_stackHigh = t_stackLow + size;
            }
            pthread_attr_destroy(&attributes);
        }
    }
}

CKivThreadArenaUI::Scope::~Scope() { t_arena = m_previous; }
