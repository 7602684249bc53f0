// PNG encoding of the preview pictures: 8-bit RGB, one IDAT chunk, encoded
// into memory first so the file itself is written atomically like every
// other output. The format around the compressed pixels is a signature and
// three chunks, each with its length and a CRC; zlib does the compression
// and the CRC, so the writer needs no other library on any platform (there
// is no libpng for the Windows cross builds). Each row gets the filter that
// PNG encoders usually choose for truecolour pictures: the one
// whose filtered bytes, taken as signed, have the smallest sum of magnitudes.

#include "formats/PngWriter.h"

#include "formats/OutputFile.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kyformats
{
namespace
{
constexpr std::size_t bytesPerPixel = 3;

void appendBigEndian32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void appendChunk(std::string& out, const char* type, const std::string& data)
{
    appendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeStart = out.size();
    out.append(type, 4);
    out += data;
    const auto* checked = reinterpret_cast<const Bytef*>(out.data() + typeStart);
    appendBigEndian32(out, static_cast<std::uint32_t>(crc32(0, checked, static_cast<uInt>(4 + data.size()))));
}

std::uint8_t paethPredictor(int left, int above, int aboveLeft)
{
    const int estimate = left + above - aboveLeft;
    const int toLeft = std::abs(estimate - left);
    const int toAbove = std::abs(estimate - above);
    const int toAboveLeft = std::abs(estimate - aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft)
        return static_cast<std::uint8_t>(left);
    return static_cast<std::uint8_t>(toAbove <= toAboveLeft ? above : aboveLeft);
}

// The row filtered by each of the five filter types (None, Sub, Up, Average,
// Paeth); `above` is the previous row, all zeros for the first.
void filterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t length,
               std::array<std::string, 5>& filtered)
{
    for (std::size_t type = 0; type < filtered.size(); ++type)
    {
        filtered[type].assign(1, static_cast<char>(type));
        filtered[type].resize(1 + length);
    }
    for (std::size_t i = 0; i < length; ++i)
    {
        const int left = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0;
        const int aboveLeft = i >= bytesPerPixel ? above[i - bytesPerPixel] : 0;
        const int predictions[5] = {0, left, above[i], (left + above[i]) / 2, paethPredictor(left, above[i], aboveLeft)};
        for (std::size_t type = 0; type < filtered.size(); ++type)
            filtered[type][1 + i] = static_cast<char>(static_cast<std::uint8_t>(row[i] - predictions[type]));
    }
}

std::size_t signedMagnitudeSum(const std::string& filtered)
{
    std::size_t sum = 0;
    for (std::size_t i = 1; i < filtered.size(); ++i)
        sum += static_cast<std::size_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(filtered[i]))));
    return sum;
}
} // namespace

std::string encodePng(int width, int height, const std::vector<std::uint8_t>& rgb)
{
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * bytesPerPixel)
        throw std::runtime_error("picture size does not match its pixels");
    const std::size_t rowLength = static_cast<std::size_t>(width) * bytesPerPixel;
    // zlib's one-call interface and a chunk's length field both count in 32
    // bits (zlib's even on 64-bit Windows).
    constexpr std::size_t largestScanlines = std::size_t(1) << 30;
    if ((1 + rowLength) * static_cast<std::size_t>(height) > largestScanlines)
        throw std::runtime_error("picture of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is too large for a PNG preview");

    std::string scanlines;
    scanlines.reserve((1 + rowLength) * static_cast<std::size_t>(height));
    const std::vector<std::uint8_t> zeroRow(rowLength, 0);
    std::array<std::string, 5> filtered;
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y)
    {
        const std::uint8_t* row = rgb.data() + y * rowLength;
        filterRow(row, y == 0 ? zeroRow.data() : row - rowLength, rowLength, filtered);
        std::size_t best = 0;
        std::size_t bestSum = signedMagnitudeSum(filtered[0]);
        for (std::size_t type = 1; type < filtered.size(); ++type)
        {
            const std::size_t sum = signedMagnitudeSum(filtered[type]);
            if (sum < bestSum)
                best = type, bestSum = sum;
        }
        scanlines += filtered[best];
    }

    uLongf compressedSize = compressBound(static_cast<uLong>(scanlines.size()));
    std::string compressed(compressedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressedSize,
                  reinterpret_cast<const Bytef*>(scanlines.data()), static_cast<uLong>(scanlines.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib failed to compress the picture");
    compressed.resize(compressedSize);

    std::string header;
    appendBigEndian32(header, static_cast<std::uint32_t>(width));
    appendBigEndian32(header, static_cast<std::uint32_t>(height));
    const char depthColourCompressionFilterInterlace[] = {8, 2, 0, 0, 0};
    header.append(depthColourCompressionFilterInterlace, sizeof depthColourCompressionFilterInterlace);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    appendChunk(out, "IHDR", header);
    appendChunk(out, "IDAT", compressed);
    appendChunk(out, "IEND", "");
    return out;
}

void writePngFile(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb)
{
    writeFileAtomically(path, encodePng(width, height, rgb));
}

} // namespace kyformats
