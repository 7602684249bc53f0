#pragma once

#include <cstddef>

// The test suite's heap: the library's array storage goes through it, so a
// test can count allocations and make a chosen one fail.
namespace ky::test
{
struct HeapCounters
{
    std::size_t allocations = 0;   // allocate and reallocate calls that asked for a block
    std::size_t liveBlocks = 0;    // blocks handed out and not yet freed
};

HeapCounters heapCounters();

// Makes the n-th allocation from now fail (1 = the next one); 0 disarms.
void failAllocation(std::size_t n);
} // namespace ky::test
