// Reads the shared simulation frames for the benchmarks when the project's
// particle readers are not built: only binary VTK legacy files (big-endian
// float POINTS), with just the checks that keep a damaged file from being
// meshed as garbage; other formats are skipped.

#include "FrameReader.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

float bigEndianFloat(const unsigned char* bytes)
{
    const std::uint32_t bits = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                               std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Header lines up to "POINTS <count> float"; the binary block follows that
// line's newline.
std::vector<float> readVtkLegacy(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string line;
    bool binary = false;
    while (std::getline(file, line))
    {
        if (line.rfind("BINARY", 0) == 0)
            binary = true;
        if (line.rfind("POINTS", 0) != 0)
            continue;
        std::istringstream fields(line.substr(6));
        std::size_t count = 0;
        std::string type;
        if (!binary || !(fields >> count >> type) || type != "float" || count > (std::size_t(1) << 28))
            return {};
        std::vector<unsigned char> bytes(count * 12);
        if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
            return {};
        std::vector<float> positions(count * 3);
        for (std::size_t k = 0; k < positions.size(); ++k)
        {
            positions[k] = bigEndianFloat(&bytes[4 * k]);
            if (!std::isfinite(positions[k]))
                return {};
        }
        return positions;
    }
    return {};
}
} // namespace

namespace kybench
{
std::vector<float> readFramePositions(const std::string& path)
{
    return endsWith(path, ".vtk") ? readVtkLegacy(path) : std::vector<float>{};
}
} // namespace kybench
