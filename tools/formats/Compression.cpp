// zlib and gzip inflation for the formats that compress their data (VTU
// blocks, gzip-wrapped BGEO). The sizes a file announces are checked against
// what the stream actually holds, so a lying header can't make us read past
// a buffer or hand back short data.

#include "formats/Compression.h"

#include "formats/ParticleData.h"

#include <zlib.h>

#include <limits>

namespace kyformats
{
namespace
{
// windowBits: 15 for zlib streams, 15 + 16 for gzip.
std::string inflateStream(std::string_view bytes, int windowBits, std::size_t expectedSize, bool sizeKnown,
                          const std::string& source, const std::string& where)
{
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocators, and avail_in starts at 0 so the loop below feeds the first chunk.
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        fail(source, where, "cannot start zlib");
    std::string out;
    // A known size gets exactly that many bytes. Otherwise the first guess is four times the input
    // and at least 64 KiB: 1000 compressed bytes get 65536, 100000 get 400000. The buffer doubles
    // whenever it fills.
    out.resize(sizeKnown ? expectedSize : std::max<std::size_t>(bytes.size() * 4, 1 << 16));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    std::size_t inputLeft = bytes.size();
    int status = Z_OK;
    while (true)
    {
        if (stream.avail_in == 0 && inputLeft > 0)
        {
            // avail_in is a uInt, so input longer than its maximum is handed over in chunks; zlib
            // advances next_in itself.
            const std::size_t chunk = std::min<std::size_t>(inputLeft, std::numeric_limits<uInt>::max());
            stream.avail_in = static_cast<uInt>(chunk);
            inputLeft -= chunk;
        }
        if (stream.total_out == out.size())
        {
            if (sizeKnown)
            {
                // Full: a correct stream ends exactly here.
                unsigned char probe;
                // The buffer holds exactly expectedSize bytes. One spare byte of room lets a
                // correct stream report Z_STREAM_END without writing; if a byte is written or the
                // stream goes on, it holds more than announced. With expectedSize 0 this probe is
                // the only inflate call.
                stream.next_out = &probe;
                stream.avail_out = 1;
                status = inflate(&stream, Z_NO_FLUSH);
                if (status != Z_STREAM_END || stream.avail_out == 0)
                {
                    inflateEnd(&stream);
                    fail(source, where, "compressed data holds more than the " + std::to_string(expectedSize) +
                                            " bytes announced");
                }
                break;
            }
            out.resize(out.size() * 2);
        }
        // Room is capped at the largest uInt; total_out counts across calls, so it is also the
        // write position in out.
        const std::size_t room = std::min<std::size_t>(out.size() - stream.total_out, std::numeric_limits<uInt>::max());
        stream.next_out = reinterpret_cast<Bytef*>(&out[stream.total_out]);
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            break;
        // Z_BUF_ERROR only means no progress was possible. Once every input byte has been handed
        // over, it means the stream stopped before its end marker.
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && inputLeft == 0)
        {
            inflateEnd(&stream);
            fail(source, where, "compressed data ends early");
        }
        if (status != Z_OK && status != Z_BUF_ERROR)
        {
            // zlib may leave msg null, so a generic wording stands in.
            const std::string message = stream.msg ? stream.msg : "invalid compressed data";
            inflateEnd(&stream);
            fail(source, where, "damaged compressed data (" + message + ")");
        }
    }
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    // A known-size stream that ends before filling the buffer lands here.
    if (sizeKnown && produced != expectedSize)
        fail(source, where,
             "compressed data inflates to " + std::to_string(produced) + " bytes, expected " +
                 std::to_string(expectedSize));
    // Drops the unused tail of a guessed or doubled buffer.
    out.resize(produced);
    return out;
}
} // namespace

bool isGzip(std::string_view bytes)
{
    // Every gzip stream starts with the two-byte magic 0x1f 0x8b.
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string gunzip(std::string_view bytes, const std::string& source)
{
    // Adding 16 to windowBits makes zlib expect a gzip header and trailer.
    return inflateStream(bytes, 15 + 16, 0, false, source, "gzip");
}

std::string inflateZlib(std::string_view bytes, std::size_t expectedSize, const std::string& source,
                        const std::string& where)
{
    return inflateStream(bytes, 15, expectedSize, true, source, where);
}

} // namespace kyformats
