#pragma once

// FNV-1a, 64 bits: the hash the golden scenes and the web viewer's checks
// take over a mesh's raw bytes. Header only, so that programs which don't
// link KyHost (the golden check on every platform) share it.

#include <cstddef>
#include <cstdint>

namespace kyhost
{
constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ull;

// Continues hash over size bytes; start from fnvOffsetBasis.
inline std::uint64_t fnv1a(std::uint64_t hash, const void* bytes, std::size_t size)
{
    const auto* byte = static_cast<const unsigned char*>(bytes);
    for (std::size_t k = 0; k < size; ++k)
    {
        hash ^= byte[k];
        hash *= 0x100000001b3ull;
    }
    return hash;
}
} // namespace kyhost
