#pragma once

// Bounds-checked reading of binary fields in either byte order. Every read
// names the byte offset it failed at, which is what a user needs to find a
// truncated or damaged file.

#include "formats/ParticleData.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kyformats
{

enum class ByteOrder
{
    little,
    big
};

template <typename T>
T loadScalar(const char* at, ByteOrder order)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, at, sizeof(T));
    if (order == ByteOrder::big)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

class ByteCursor
{
public:
    ByteCursor(std::string_view bytes, const std::string& source, ByteOrder order, std::size_t offset = 0)
        : bytes(bytes), source(source), order(order), offset(offset)
    {
    }

    std::size_t position() const { return offset; }
    std::size_t remaining() const { return offset <= bytes.size() ? bytes.size() - offset : 0; }

    // what: the field being read, for the message when the data ends early.
    void require(std::size_t count, const std::string& what) const
    {
        if (count > remaining())
            fail(source, byteAt(offset),
                 "file ends early: expected " + what + " (" + std::to_string(count) + " bytes), " +
                     std::to_string(remaining()) + " left");
    }

    template <typename T>
    T read(const std::string& what)
    {
        require(sizeof(T), what);
        const T value = loadScalar<T>(bytes.data() + offset, order);
        offset += sizeof(T);
        return value;
    }

    std::string_view take(std::size_t count, const std::string& what)
    {
        require(count, what);
        const std::string_view part = bytes.substr(offset, count);
        offset += count;
        return part;
    }

private:
    std::string_view bytes;
    const std::string& source;
    ByteOrder order;
    std::size_t offset;
};

} // namespace kyformats
