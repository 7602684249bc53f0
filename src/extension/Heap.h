#pragma once

#include <cstddef>

// The one place where array storage meets the process heap. The library links
// the plain routines of Heap.cpp; the tests link a counting replacement that
// can refuse a chosen allocation, so every caller's failure path is exercised.
namespace ky
{
void* heapAllocate(std::size_t bytes);
void* heapReallocate(void* block, std::size_t bytes);
void heapFree(void* block);
} // namespace ky
