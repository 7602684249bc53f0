// Reader for Houdini's classic binary geometry (.bgeo, "BgeoV" version 5),
// plain or gzip-compressed. All values are big-endian. After the header come
// the point attribute definitions, then every point as a homogeneous position
// (x, y, z, w) followed by its attribute values; the particles are the points,
// w is dropped. A particle file usually ends there: when it has no
// primitives and no groups, the detail attributes follow (a `pscale` or
// `radius` there states the particles' radius) and then the end marker
// 0x00 0xff; a file with primitives or groups is only checked for that end
// marker, since those sections are not read. Either way a file cut after the
// points is told from a whole one.

#include "formats/Bytes.h"
#include "formats/Compression.h"
#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

#include <algorithm>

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

struct AttributeDefinition
{
    std::string name;
    std::int32_t type = 0;
    std::size_t words = 0;  // 32-bit words of a value
    std::size_t offset = 0; // first word of the value in a record
};

// One attribute dictionary: per attribute its name, size, type and default
// value (index attributes: their table of strings instead).
std::vector<AttributeDefinition> readDefinitions(ByteCursor& cursor, std::int32_t count, std::size_t firstWord,
                                                 const std::string& label)
{
    std::vector<AttributeDefinition> definitions;
    std::size_t offset = firstWord;
    for (std::int32_t a = 0; a < count; ++a)
    {
        const std::size_t at = cursor.position();
        const std::uint16_t nameLength = cursor.read<std::uint16_t>("an attribute name length");
        const std::string name(cursor.take(nameLength, "an attribute name"));
        const std::uint16_t size = cursor.read<std::uint16_t>("the size of attribute " + quoted(name));
        const std::int32_t type = cursor.read<std::int32_t>("the type of attribute " + quoted(name)) & 0xff;
        if (type == bgeoIndex)
        {
            // An index attribute stores one int per record into a table of strings.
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
        const std::size_t words = type == bgeoIndex ? 1u : size;
        definitions.push_back({name, type, words, offset});
        offset += words;
    }
    return definitions;
}

// A single float attribute of the given name, or nullptr.
const AttributeDefinition* scalarFloat(const std::vector<AttributeDefinition>& definitions, const std::string& name)
{
    for (const AttributeDefinition& definition : definitions)
        if (definition.name == name && definition.type == bgeoFloat && definition.words == 1)
            return &definition;
    return nullptr;
}

float median(std::vector<float> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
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
    const std::int32_t primitiveCount = cursor.read<std::int32_t>("the primitive count");
    const std::int32_t pointGroups = cursor.read<std::int32_t>("the point group count");
    const std::int32_t primitiveGroups = cursor.read<std::int32_t>("the primitive group count");
    const std::int32_t pointAttributes = cursor.read<std::int32_t>("the point attribute count");
    const std::int32_t vertexAttributes = cursor.read<std::int32_t>("the vertex attribute count");
    const std::int32_t primitiveAttributes = cursor.read<std::int32_t>("the primitive attribute count");
    const std::int32_t detailAttributes = cursor.read<std::int32_t>("the detail attribute count");
    if (pointCount < 0)
        fail(label, byteAt(9), "negative point count " + std::to_string(pointCount));
    if (pointAttributes < 0)
        fail(label, byteAt(25), "negative point attribute count");

    ParticleData data;
    data.format = compressed ? "Houdini bgeo V5, gzip" : "Houdini bgeo V5";
    const std::vector<AttributeDefinition> pointDefinitions = readDefinitions(cursor, pointAttributes, 4, label);
    for (const AttributeDefinition& definition : pointDefinitions)
        data.attributes.push_back({definition.name, static_cast<int>(definition.words), typeName(definition.type)});
    const std::size_t wordsPerPoint =
        pointDefinitions.empty() ? 4 : pointDefinitions.back().offset + pointDefinitions.back().words; // x, y, z, w first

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

    // A per-point pscale is each particle's radius; the cloud's radius is
    // their median, which a few outliers can't move.
    if (const AttributeDefinition* pscale = scalarFloat(pointDefinitions, "pscale"); pscale && pointCount > 0)
    {
        std::vector<float> scales(static_cast<std::size_t>(pointCount));
        for (std::size_t i = 0; i < scales.size(); ++i)
            scales[i] = loadScalar<float>(points.data() + i * pointBytes + 4 * pscale->offset, ByteOrder::big);
        data.radius = statedRadius(median(scales));
    }

    const std::string endMarker("\x00\xff", 2);
    if (primitiveCount != 0 || pointGroups != 0 || primitiveGroups != 0 || vertexAttributes != 0 ||
        primitiveAttributes != 0)
    {
        if (cursor.remaining() < 2 || bytes.substr(bytes.size() - 2) != endMarker)
            fail(label, byteAt(bytes.size()) + " (the end of the file)",
                 "file ends without the end marker 0x00 0xff (cut short?)");
        return data;
    }
    if (detailAttributes < 0)
        fail(label, byteAt(37), "negative detail attribute count");
    const std::vector<AttributeDefinition> detailDefinitions = readDefinitions(cursor, detailAttributes, 0, label);
    const std::size_t detailWords =
        detailDefinitions.empty() ? 0 : detailDefinitions.back().offset + detailDefinitions.back().words;
    const std::string_view detail = cursor.take(4 * detailWords, "the detail attribute values");
    if (!data.radius)
        for (const char* name : {"pscale", "radius"})
            if (const AttributeDefinition* stated = scalarFloat(detailDefinitions, name))
            {
                data.radius = statedRadius(loadScalar<float>(detail.data() + 4 * stated->offset, ByteOrder::big));
                if (data.radius)
                    break;
            }
    const std::size_t markerAt = cursor.position();
    if (cursor.take(std::min<std::size_t>(cursor.remaining(), 2), "") != endMarker)
        fail(label, byteAt(markerAt), "expected the end marker 0x00 0xff after the detail attributes (cut short?)");
    if (cursor.remaining() != 0)
        fail(label, byteAt(cursor.position()),
             std::to_string(cursor.remaining()) + " bytes after the end marker (the counts in the header are wrong)");
    return data;
}

} // namespace kyformats
