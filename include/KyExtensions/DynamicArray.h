#pragma once

#include <cstdint>

// The growable array that carries every buffer of an extension object, the
// outputs a host reads among them. A host reads an output in place, through
// `first` and `last` or `size()` and indexing; only the library grows,
// shrinks or frees an array, so the operations that change one are declared
// here and defined inside the library.
//
// The three pointers are the array's whole state and a host may rely on their
// order: `first` is the start of the owned block (null when there is none),
// `last` is one past the last element and `capacityEnd` one past the block.
template <typename T>
class DynamicArray
{
public:
    T* first = nullptr;
    T* last = nullptr;
    T* capacityEnd = nullptr;

    DynamicArray() = default;
    DynamicArray(const DynamicArray&) = delete;
    DynamicArray& operator=(const DynamicArray&) = delete;
    ~DynamicArray();

    std::uint32_t size() const { return static_cast<std::uint32_t>(last - first); }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(capacityEnd - first); }
    bool empty() const { return first == last; }

    T& operator[](std::uint32_t index) { return first[index]; }
    const T& operator[](std::uint32_t index) const { return first[index]; }

    const T* begin() const { return first; }
    const T* end() const { return last; }

    // Keeps the block; an array cleared and refilled every frame stops
    // allocating once its block is large enough.
    void clear() { last = first; }

    // The changing operations return false when the heap refuses a block; the
    // array is then exactly as it was before the call.
    bool resize(std::uint32_t count, const T& fill = T{});
    bool pushBack(const T& value);
};
