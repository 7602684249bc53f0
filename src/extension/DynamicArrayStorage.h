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
// Bytes for `count` elements of T, or 0 when that does not fit a size_t (a
// 32-bit process asked for 2 * n elements of a large n).
template <typename T>
std::size_t blockBytes(std::uint64_t count)
{
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        return 0;
    return static_cast<std::size_t>(count) * sizeof(T);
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
        if (capacity() < count)
        {
            const std::uint64_t grownCapacity = 2 * std::uint64_t(count);
            const std::size_t bytes = ky::blockBytes<T>(grownCapacity);
            T* block = bytes != 0 ? static_cast<T*>(ky::heapAllocate(bytes)) : nullptr;
            if (block == nullptr)
                return false;
            if (oldSize != 0)
                std::memcpy(block, first, oldSize * sizeof(T));
            ky::heapFree(first);
            first = block;
            last = block + oldSize;
            capacityEnd = block + grownCapacity;
        }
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
    if (last >= capacityEnd)
    {
        const std::uint32_t oldSize = size();
        const std::uint64_t grownCapacity = 2 * std::uint64_t(oldSize) + 2;
        // The size is a 32-bit count; an array never grows past it.
        const std::size_t bytes =
            grownCapacity <= std::numeric_limits<std::uint32_t>::max() ? ky::blockBytes<T>(grownCapacity) : 0;
        T* block = bytes != 0 ? static_cast<T*>(ky::heapAllocate(bytes)) : nullptr;
        if (block == nullptr)
            return false;
        if (oldSize != 0)
            std::memcpy(block, first, oldSize * sizeof(T));
        ky::heapFree(first);
        first = block;
        last = block + oldSize;
        capacityEnd = block + grownCapacity;
    }
    *last = value;
    ++last;
    return true;
}
