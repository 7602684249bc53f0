// Reader for Houdini's classic binary geometry (.bgeo, "BgeoV" version 5),
// plain or gzip-compressed. All values are big-endian. After the header come
// the point attribute definitions, then every point as a homogeneous position
// (x, y, z, w) followed by its attribute values; the particles are the points,
// w is dropped. Primitives, groups and detail data after the points are not
// needed for a particle cloud and are not read.

#include "formats/Bytes.h"
#include "formats/Compression.h"
#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

namespace kyformats
{
namespace
{
// Attribute value types and the 32-bit words of their default value.
enum BgeoType : std::int32_t
{
    bgeoFloat = 0,
    bgeoInt = 1,
    bgeoString = 2,
    bgeoIndex = 4,
    bgeoVector = 5,
};

std::string typeName(std::int32_t type)
{
    switch (type)
    {
    case bgeoFloat: return "float";
    case bgeoInt: return "int";
    case bgeoIndex: return "index";
    case bgeoVector: return "vector";
    default: return "type " + std::to_string(type);
    }
}
} // namespace

ParticleData readBgeo(std::string_view bytes, const std::string& source)
{
    std::string inflated;
    const bool compressed = isGzip(bytes);
    if (compressed)
    {
        inflated = gunzip(bytes, source);
        bytes = inflated;
    }
    // Offsets of compressed files count in the inflated data; say so.
    const std::string label = compressed ? source + " (inflated)" : source;
    ByteCursor cursor(bytes, label, ByteOrder::big);
    const std::string_view magic = cursor.take(4, "the magic \"Bgeo\"");
    if (magic != "Bgeo")
    {
        if (magic == "NSJb" || (!magic.empty() && magic[0] == '{'))
            fail(label, "", "JSON-based bgeo is not supported (only the classic binary \"BgeoV\" form)");
        fail(label, byteAt(0), "not a bgeo file (expected \"Bgeo\")");
    }
    if (cursor.take(1, "the version marker") != "V")
        fail(label, byteAt(4), "expected 'V' after \"Bgeo\"");
    const std::int32_t version = cursor.read<std::int32_t>("the version");
    if (version != 5)
        fail(label, byteAt(5), "bgeo version " + std::to_string(version) + " is not supported (expected 5)");
    const std::int32_t pointCount = cursor.read<std::int32_t>("the point count");
    cursor.read<std::int32_t>("the primitive count");
    cursor.read<std::int32_t>("the point group count");
    cursor.read<std::int32_t>("the primitive group count");
    const std::int32_t pointAttributes = cursor.read<std::int32_t>("the point attribute count");
    cursor.read<std::int32_t>("the vertex attribute count");
    cursor.read<std::int32_t>("the primitive attribute count");
    cursor.read<std::int32_t>("the detail attribute count");
    if (pointCount < 0)
        fail(label, byteAt(9), "negative point count " + std::to_string(pointCount));
    if (pointAttributes < 0)
        fail(label, byteAt(25), "negative point attribute count");

    ParticleData data;
    data.format = compressed ? "Houdini bgeo V5, gzip" : "Houdini bgeo V5";
    std::size_t wordsPerPoint = 4; // x, y, z, w
    for (std::int32_t a = 0; a < pointAttributes; ++a)
    {
        const std::size_t at = cursor.position();
        const std::uint16_t nameLength = cursor.read<std::uint16_t>("an attribute name length");
        const std::string name(cursor.take(nameLength, "an attribute name"));
        const std::uint16_t size = cursor.read<std::uint16_t>("the size of attribute " + quoted(name));
        const std::int32_t type = cursor.read<std::int32_t>("the type of attribute " + quoted(name)) & 0xff;
        if (type == bgeoIndex)
        {
            // An index attribute stores one int per point into a table of strings.
            const std::int32_t strings = cursor.read<std::int32_t>("the string count of " + quoted(name));
            if (strings < 0)
                fail(label, byteAt(at), "attribute " + quoted(name) + " has a negative string count");
            for (std::int32_t s = 0; s < strings; ++s)
                cursor.take(cursor.read<std::uint16_t>("a string length"), "a string of " + quoted(name));
        }
        else if (type == bgeoFloat || type == bgeoInt || type == bgeoVector)
            cursor.take(4u * size, "the default value of " + quoted(name));
        else
            fail(label, byteAt(at), "attribute " + quoted(name) + " has unsupported " + typeName(type));
        wordsPerPoint += type == bgeoIndex ? 1u : size;
        data.attributes.push_back({name, type == bgeoIndex ? 1 : size, typeName(type)});
    }

    const std::size_t pointBytes = 4 * wordsPerPoint;
    const std::size_t start = cursor.position();
    if (static_cast<std::size_t>(pointCount) > cursor.remaining() / pointBytes)
        fail(label, byteAt(start),
             "file ends early: " + std::to_string(pointCount) + " points of " + std::to_string(pointBytes) +
                 " bytes need " + std::to_string(static_cast<std::size_t>(pointCount) * pointBytes) + " bytes, " +
                 std::to_string(cursor.remaining()) + " left");
    const std::string_view points = cursor.take(static_cast<std::size_t>(pointCount) * pointBytes, "points");
    data.positions.resize(static_cast<std::size_t>(pointCount) * 3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(pointCount); ++i)
        for (std::size_t a = 0; a < 3; ++a)
            data.positions[3 * i + a] = loadScalar<float>(points.data() + i * pointBytes + 4 * a, ByteOrder::big);
    return data;
}

} // namespace kyformats
