#pragma once

// Growth, trimming and freeing of DynamicArray. The rules decide how much
// memory an object holds from frame to frame:
// - resize leaves the capacity equal to the size, and an array resized to 0
//   owns no block;
// - pushBack grows a full array to 2 * size + 2 elements (0, 2, 6, 14, ...);
// - clear keeps the block, so arrays refilled every frame stop allocating.
// Elements are plain data, copied byte for byte. A refused allocation leaves
// the array exactly as it was and is reported by a false result.

#include "Heap.h"

#include <KyExtensions/DynamicArray.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ky
{
// Moves the elements into a new block of `capacity` elements, or returns
// false and leaves the array as it was when the block cannot be had. The
// capacity stays within a 32-bit count and, in a 32-bit process, within the
// address space.
template <typename T>
bool moveToNewBlock(DynamicArray<T>& array, std::uint64_t capacity)
{
    if (capacity > std::numeric_limits<std::uint32_t>::max() ||
        capacity > std::numeric_limits<std::size_t>::max() / sizeof(T))
        return false;
    T* block = static_cast<T*>(heapAllocate(static_cast<std::size_t>(capacity) * sizeof(T)));
    if (block == nullptr)
        return false;
    const std::uint32_t size = array.size();
    if (size != 0)
        std::memcpy(block, array.first, size * sizeof(T));
    heapFree(array.first);
    array.first = block;
    array.last = block + size;
    array.capacityEnd = block + capacity;
    return true;
}
} // namespace ky

template <typename T>
DynamicArray<T>::~DynamicArray()
{
    static_assert(std::is_trivially_copyable<T>::value, "array elements are copied byte for byte");
    ky::heapFree(first);
    first = last = capacityEnd = nullptr;
}

template <typename T>
bool DynamicArray<T>::resize(std::uint32_t count, const T& fill)
{
    const std::uint32_t oldSize = size();
    if (count > oldSize)
    {
        // The doubled block is trimmed to the size below, in the same call.
        if (capacity() < count && !ky::moveToNewBlock(*this, 2 * std::uint64_t(count)))
            return false;
        for (T* element = last; element != first + count; ++element)
            *element = fill;
        last = first + count;
    }
    else
    {
        last = first + count;
    }

    if (first == last)
    {
        ky::heapFree(first);
        first = last = capacityEnd = nullptr;
    }
    else if (capacityEnd > last)
    {
        // A refused trim keeps the larger block, which still holds every
        // element; only the spare capacity stays.
        if (T* block = static_cast<T*>(ky::heapReallocate(first, count * sizeof(T))))
        {
            first = block;
            last = capacityEnd = block + count;
        }
    }
    return true;
}

template <typename T>
bool DynamicArray<T>::pushBack(const T& value)
{
    if (last >= capacityEnd && !ky::moveToNewBlock(*this, 2 * std::uint64_t(size()) + 2))
        return false;
    *last = value;
    ++last;
    return true;
}
