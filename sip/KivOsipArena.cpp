#include "sip/KivOsipArena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <osipparser2/osip_port.h>

#include "runtime/KivFastTls.h"

namespace {
constexpr size_t kAlign = 16;

struct Arena {
    unsigned char* base = nullptr;
    size_t used = 0;
    int depth = 0;
};
// Trivial thread-locals (no wrapper call on access); the buffer is owned apart.
KIV_FAST_TLS thread_local Arena t_arena;
thread_local std::unique_ptr<unsigned char[]> t_buffer;

struct BlockHeader {
    size_t size;
    size_t pad;  // keeps the block 16-byte aligned
};

bool InArena(const void* p) {
    const unsigned char* b = t_arena.base;
    auto* c = static_cast<const unsigned char*>(p);
    return b && c >= b && c < b + kivsip::COsipArenaScope::kSize;
}

size_t Rounded(size_t size) { return sizeof(BlockHeader) + ((size + kAlign - 1) & ~(kAlign - 1)); }

void* ArenaMalloc(size_t size) {
    if (t_arena.depth == 0) return malloc(size);
    size_t need = Rounded(size);
    // libosip2 does not check its allocations: a message larger than the area
    // spills to the heap rather than failing with a null pointer.
    if (t_arena.used + need > kivsip::COsipArenaScope::kSize) return malloc(size);
    auto* header = reinterpret_cast<BlockHeader*>(t_arena.base + t_arena.used);
    header->size = size;
    t_arena.used += need;
    return header + 1;
}

void ArenaFree(void* p) {
    if (p && !InArena(p)) free(p);
}

void* ArenaRealloc(void* p, size_t size) {
    if (!p) return ArenaMalloc(size);
    if (!InArena(p)) return realloc(p, size);
    auto* header = static_cast<BlockHeader*>(p) - 1;
    size_t old = header->size;
    // The printers grow one buffer piece by piece: the newest block grows in
    // place instead of leaving a trail of copies.
    auto* end = reinterpret_cast<unsigned char*>(header) + Rounded(old);
    if (end == t_arena.base + t_arena.used) {
        size_t start = static_cast<size_t>(reinterpret_cast<unsigned char*>(header) - t_arena.base);
        if (start + Rounded(size) <= kivsip::COsipArenaScope::kSize) {
            header->size = size;
            t_arena.used = start + Rounded(size);
            return p;
        }
    }
    void* fresh = ArenaMalloc(size);
    if (fresh) memcpy(fresh, p, old < size ? old : size);
    return fresh;
}
}  // namespace

namespace kivsip {
COsipArenaScope::COsipArenaScope() {
    if (!t_arena.base) {
        t_buffer = std::make_unique<unsigned char[]>(kSize);
        t_arena.base = t_buffer.get();
    }
    ++t_arena.depth;
}

COsipArenaScope::~COsipArenaScope() {
    if (--t_arena.depth == 0) t_arena.used = 0;
}

size_t COsipArenaScope::Used() { return t_arena.used; }

void InstallOsipAllocators() { osip_set_allocators(&ArenaMalloc, &ArenaRealloc, &ArenaFree); }
}  // namespace kivsip
