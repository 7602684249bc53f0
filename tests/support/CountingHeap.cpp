/*
 * Implements the library's heap hooks on top of malloc, realloc and free. It counts every allocate
 * and reallocate request and every live block, and failAllocation can make a chosen request return
 * null.
 */
#include "CountingHeap.h"

#include "extension/Heap.h"

#include <cstdlib>

namespace
{
ky::test::HeapCounters counters;
std::size_t allocationsUntilFailure = 0;

// Every request is counted, refused or not. After failAllocation(3), the third call returns true
// and the countdown rests at 0, which disarms it.
bool refuseThisAllocation()
{
    ++counters.allocations;
    if (allocationsUntilFailure == 0)
        return false;
    return --allocationsUntilFailure == 0;
}
} // namespace

namespace ky
{
void* heapAllocate(std::size_t bytes)
{
    if (refuseThisAllocation())
        return nullptr;
    void* block = std::malloc(bytes);
    if (block != nullptr)
        ++counters.liveBlocks;
    return block;
}

void* heapReallocate(void* block, std::size_t bytes)
{
    if (refuseThisAllocation())
        return nullptr;
    return std::realloc(block, bytes);
}

void heapFree(void* block)
{
    if (block != nullptr)
        --counters.liveBlocks;
    std::free(block);
}
} // namespace ky

namespace ky::test
{
HeapCounters heapCounters()
{
    return counters;
}

void failAllocation(std::size_t n)
{
    allocationsUntilFailure = n;
}
} // namespace ky::test
