/*
 * Forwards the array-storage heap calls straight to malloc, realloc and free.
 */
#include "Heap.h"

#include <cstdlib>

namespace ky
{
void* heapAllocate(std::size_t bytes)
{
    return std::malloc(bytes);
}

void* heapReallocate(void* block, std::size_t bytes)
{
    // On failure realloc returns null and keeps the old block.
    return std::realloc(block, bytes);
}

void heapFree(void* block)
{
    std::free(block);
}
} // namespace ky
