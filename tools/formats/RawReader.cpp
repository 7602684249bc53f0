// Reader for raw little-endian float32 records (.raw, .bin): each record of
// strideBytes starts with x, y, z; whatever follows in a record is skipped.
// The file must hold whole records, which catches a wrong stride early.

#include "formats/Bytes.h"
#include "formats/ParticleReaders.h"

#include <vector>

namespace kyformats
{

ParticleData readRaw(std::string_view bytes, const std::string& source, std::size_t strideBytes)
{
    if (strideBytes < 12)
        fail(source, "", "stride " + std::to_string(strideBytes) + " is smaller than one x, y, z record (12 bytes)");
    if (bytes.size() % strideBytes != 0)
    {
        // Records of float32 values: the strides that divide the file are
        // what the user most likely meant.
        std::vector<std::size_t> strides;
        for (std::size_t stride = 12; stride <= 64; stride += 4)
            if (bytes.size() % stride == 0)
                strides.push_back(stride);
        std::string fitting;
        for (std::size_t i = 0; i < strides.size(); ++i)
            fitting += (i == 0 ? "" : i + 1 == strides.size() ? " or " : ", ") + std::to_string(strides[i]);
        fail(source, byteAt(bytes.size() - bytes.size() % strideBytes),
             "file size " + std::to_string(bytes.size()) + " is not a whole number of " + std::to_string(strideBytes) +
                 "-byte records" +
                 (fitting.empty() ? std::string(" (nor of any stride up to 64 bytes: is it cut short?)")
                                  : " (it is a whole number of " + fitting + "-byte records: set the record size with --stride)"));
    }
    ParticleData data;
    data.format = "raw float32, stride " + std::to_string(strideBytes);
    const std::size_t count = bytes.size() / strideBytes;
    data.positions.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t a = 0; a < 3; ++a)
            data.positions[3 * i + a] = loadScalar<float>(bytes.data() + i * strideBytes + 4 * a, ByteOrder::little);
    return data;
}

} // namespace kyformats
