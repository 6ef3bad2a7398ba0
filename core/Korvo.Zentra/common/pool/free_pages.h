#pragma once
// The one way the engine gives free memory back to the system.

namespace zentra::common::pool {

/// Returns the allocator's free pages to the system: jemalloc's arenas are
/// purged when the program links it, glibc's heap is trimmed otherwise.
void ReturnFreePages();

/// Frees what the allocator keeps for the calling thread's next allocations
/// (jemalloc's thread cache; glibc keeps nothing worth flushing).
void FlushThreadCache();

}  // namespace zentra::common::pool
