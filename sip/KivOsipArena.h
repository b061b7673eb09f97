#pragma once
// A private 640,000-byte working area for libosip2: while a scope is active on
// a thread, every allocation libosip2 makes there is carved from the area and
// freeing is free; the whole area is recycled when the outermost scope ends.
// Nothing allocated inside a scope may outlive it. A message that needs more
// than the area takes the rest from the heap.

#include <cstddef>

namespace kivsip {
class COsipArenaScope {
public:
    static constexpr size_t kSize = 640000;

    COsipArenaScope();
    ~COsipArenaScope();
    COsipArenaScope(const COsipArenaScope&) = delete;
    COsipArenaScope& operator=(const COsipArenaScope&) = delete;

    // Bytes taken so far in this thread's area.
    static size_t Used();
};

// Routes libosip2's allocations through the arena (once per process).
void InstallOsipAllocators();
}  // namespace kivsip
