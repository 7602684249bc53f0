// Reader for PLY point clouds (.ply): ASCII and binary of either byte order.
// The particles are the x, y, z properties of the "vertex" element; elements
// before it are skipped property by property (their lists included), since
// binary PLY has no other way to find where the vertices start, and so are
// the elements after it: the data must hold every element the header
// announces and nothing more, which is how a cut or miscounted file shows.

#include "formats/Bytes.h"
#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

namespace kyformats
{
namespace
{
// One "property" header line; countType is set only for a list, whose items each store a length of
// countType followed by that many values of type.
struct Property
{
    std::string name;
    std::string type;      // value type
    std::string countType; // list length type; empty for a scalar
};

// One "element" header line with the properties after it, in the order every item of the element
// stores them in the data.
struct Element
{
    std::string name;
    std::size_t count = 0;
    std::vector<Property> properties;
};

// Byte width of a PLY type name; 0 marks a name the reader does not know, which the header parse
// rejects, so every type used later has a nonzero size.
std::size_t plySize(const std::string& type)
{
    if (type == "char" || type == "uchar" || type == "int8" || type == "uint8")
        return 1;
    if (type == "short" || type == "ushort" || type == "int16" || type == "uint16")
        return 2;
    if (type == "int" || type == "uint" || type == "float" || type == "int32" || type == "uint32" || type == "float32")
        return 4;
    if (type == "double" || type == "float64")
        return 8;
    return 0;
}

// Reads one value of the named type at `at` and widens it to double, so list lengths and
// coordinates of any type go through one path; one-byte types need no byte order.
double loadPly(const std::string& type, const char* at, ByteOrder order)
{
    if (type == "float" || type == "float32")
        return loadScalar<float>(at, order);
    if (type == "double" || type == "float64")
        return loadScalar<double>(at, order);
    if (type == "char" || type == "int8")
        return static_cast<std::int8_t>(*at);
    if (type == "uchar" || type == "uint8")
        return static_cast<std::uint8_t>(*at);
    if (type == "short" || type == "int16")
        return loadScalar<std::int16_t>(at, order);
    if (type == "ushort" || type == "uint16")
        return loadScalar<std::uint16_t>(at, order);
    if (type == "int" || type == "int32")
        return loadScalar<std::int32_t>(at, order);
    // Only uint and uint32 reach here, since the header check admits no type outside plySize's
    // list.
    return loadScalar<std::uint32_t>(at, order);
}
} // namespace

ParticleData readPly(std::string_view bytes, const std::string& source)
{
    LineReader lines(bytes);
    const auto magic = lines.next();
    // LineReader has already stripped a CR LF ending, so "ply\r" passes as well.
    if (!magic || *magic != "ply")
        fail(source, lineAt(1), "not a PLY file (expected \"ply\")");
    std::string format;
    std::vector<Element> elements;
    // Set from a radius comment in the header; a later such comment replaces an earlier one, and
    // one whose value is not a number is ignored.
    std::optional<float> radius;
    // Lets a file that runs out before end_header fail rather than parse as empty data.
    bool ended = false;
    while (const auto line = lines.next())
    {
        const auto words = splitWords(*line);
        const std::string where = lineAt(lines.lineNumber());
        if (words.empty())
            continue;
        if (words[0] == "end_header")
        {
            ended = true;
            break;
        }
        if (words[0] == "format")
        {
            if (words.size() < 2 || (words[1] != "ascii" && words[1] != "binary_little_endian" && words[1] != "binary_big_endian"))
                fail(source, where, "expected format ascii, binary_little_endian or binary_big_endian");
            format = std::string(words[1]);
        }
        else if (words[0] == "element")
        {
            // Needs exactly three words; parseNumber on an unsigned type refuses a sign or
            // fraction, so a negative or non-integer count fails here.
            const auto count = words.size() == 3 ? parseNumber<unsigned long long>(words[2]) : std::nullopt;
            if (!count)
                fail(source, where, "expected \"element NAME COUNT\"");
            elements.push_back({std::string(words[1]), static_cast<std::size_t>(*count), {}});
        }
        else if (words[0] == "property")
        {
            if (elements.empty())
                fail(source, where, "property before any element");
            Property property;
            // For "property list uchar int vertex_indices", countType is uchar, type is int and
            // the name is vertex_indices.
            if (words.size() == 5 && words[1] == "list")
                property = {std::string(words[4]), std::string(words[3]), std::string(words[2])};
            else if (words.size() == 3)
                property = {std::string(words[2]), std::string(words[1]), ""};
            else
                fail(source, where, "expected \"property TYPE NAME\" or \"property list COUNT_TYPE TYPE NAME\"");
            if (plySize(property.type) == 0 || (!property.countType.empty() && plySize(property.countType) == 0))
                fail(source, where, "unknown property type in " + quoted(*line));
            elements.back().properties.push_back(property);
        }
        else if (words[0] == "comment" && words.size() == 3 && (words[1] == "particle_radius" || words[1] == "radius"))
        {
            if (const auto value = parseNumber<double>(words[2]))
                radius = statedRadius(*value);
        }
        else if (words[0] != "comment" && words[0] != "obj_info")
            fail(source, where, "unexpected header line " + quoted(*line));
    }
    if (!ended)
        fail(source, lineAt(lines.lineNumber()), "file ends before end_header");
    if (format.empty())
        fail(source, "", "header has no format line");

    // The first element named "vertex" holds the particles; vertexIndex left equal to the size
    // means there is none.
    std::size_t vertexIndex = elements.size();
    for (std::size_t e = 0; e < elements.size(); ++e)
        if (elements[e].name == "vertex")
        {
            vertexIndex = e;
            break;
        }
    if (vertexIndex == elements.size())
        fail(source, "", "no vertex element");
    const Element& vertex = elements[vertexIndex];
    int axis[3] = {-1, -1, -1};
    // Only scalar properties count as axes; a list named x does not, and if a name repeats, the
    // later property wins.
    for (std::size_t p = 0; p < vertex.properties.size(); ++p)
        for (int a = 0; a < 3; ++a)
            if (vertex.properties[p].name == std::string(1, static_cast<char>('x' + a)) && vertex.properties[p].countType.empty())
                axis[a] = static_cast<int>(p);
    if (axis[0] < 0 || axis[1] < 0 || axis[2] < 0)
        fail(source, "", "the vertex element lacks an x, y or z property");

    ParticleData data;
    data.radius = radius;
    data.format = "PLY, " + format;
    // Every other vertex property is recorded by name and type (with a "list " prefix for lists)
    // but its values are not kept.
    for (const Property& property : vertex.properties)
        if (property.name != "x" && property.name != "y" && property.name != "z")
            data.attributes.push_back({property.name, 1, property.countType.empty() ? property.type : "list " + property.type});
    // Each vertex needs at least one byte of data, so a larger count cannot be met; this rejects
    // it before positions allocates three floats per vertex.
    if (vertex.count > bytes.size())
        fail(source, "", "vertex element announces " + std::to_string(vertex.count) + " vertices, more than the file holds");
    data.positions.resize(vertex.count * 3);

    if (format == "ascii")
    {
        // One element instance per line.
        for (std::size_t e = 0; e < elements.size(); ++e)
            for (std::size_t i = 0; i < elements[e].count; ++i)
            {
                const auto line = lines.next();
                if (!line)
                    fail(source, lineAt(lines.lineNumber() + 1),
                         "file ends early: expected " + elements[e].name + " " + std::to_string(i) + " of " +
                             std::to_string(elements[e].count));
                // Every line must hold its element's values exactly, so a
                // line cut short shows wherever it is.
                const Element& element = elements[e];
                const bool isVertex = e == vertexIndex;
                const auto words = splitWords(*line);
                const std::string where = lineAt(lines.lineNumber());
                const std::string item = element.name + " " + std::to_string(i);
                // Index of the next unread word on the line, advanced by each property's value
                // count.
                std::size_t w = 0;
                for (std::size_t p = 0; p < element.properties.size(); ++p)
                {
                    std::size_t values = 1;
                    if (!element.properties[p].countType.empty())
                    {
                        const auto n = w < words.size() ? parseNumber<unsigned long long>(words[w]) : std::nullopt;
                        if (!n)
                            fail(source, where, "expected a list length for " + quoted(element.properties[p].name));
                        ++w;
                        values = static_cast<std::size_t>(*n);
                    }
                    // Compares the values the property needs with the words still left; for
                    // "property list uchar int idx", a line ending "3 0 1" fails here, since three
                    // values are announced and two remain.
                    if (values > words.size() - std::min(w, words.size()))
                        fail(source, where,
                             item + " has too few values (expected " + quoted(element.properties[p].name) + ")");
                    // Only the vertex element's axis words are parsed as numbers; other values are
                    // only counted, so their spelling is not checked.
                    for (int a = 0; a < 3 && isVertex; ++a)
                        if (axis[a] == static_cast<int>(p))
                        {
                            const auto value = parseNumber<double>(words[w]);
                            if (!value)
                                fail(source, where, "expected a number for " + std::string(1, static_cast<char>('x' + a)) +
                                                        ", found " + quoted(words[w]));
                            data.positions[3 * i + a] = narrowToFloat(*value);
                        }
                    w += values;
                }
                // A line with words left over after every property fails too, so extra values are
                // caught as well as missing ones.
                if (w != words.size())
                    fail(source, where,
                         item + " has " + std::to_string(words.size()) + " values, expected " + std::to_string(w));
            }
        // Blank lines after the last element are allowed; anything else fails.
        while (const auto line = lines.next())
            if (!splitWords(*line).empty())
                fail(source, lineAt(lines.lineNumber()),
                     "data after the last element the header announces: " + quoted(*line));
        return data;
    }

    // Binary data starts at the first byte after the end_header line, which is where the line
    // reader stopped.
    ByteCursor cursor(bytes, source, format == "binary_big_endian" ? ByteOrder::big : ByteOrder::little,
                      lines.position());
    const ByteOrder order = format == "binary_big_endian" ? ByteOrder::big : ByteOrder::little;
    // The message is only built when the data ends early.
    const auto take = [&](std::size_t count, const Element& element, std::size_t i, const Property& property) {
        if (count > cursor.remaining())
            cursor.require(count, element.name + " " + std::to_string(i) + " of " + std::to_string(element.count) +
                                      ", property " + quoted(property.name));
        return cursor.take(count, {});
    };
    for (std::size_t e = 0; e < elements.size(); ++e)
    {
        const Element& element = elements[e];
        // An element without properties takes no bytes per item, so its count, however large,
        // needs no loop.
        if (element.properties.empty())
            continue;
        // Each item with properties takes at least one byte, so a count above the file size cannot
        // fit; rejecting it here avoids looping that many times only to fail.
        if (element.count > bytes.size())
            fail(source, "", "element " + quoted(element.name) + " announces " + std::to_string(element.count) +
                                 " items, more than the file holds");
        for (std::size_t i = 0; i < element.count; ++i)
            for (std::size_t p = 0; p < element.properties.size(); ++p)
            {
                const Property& property = element.properties[p];
                std::size_t values = 1;
                if (!property.countType.empty())
                {
                    // The length is read with the count type through loadPly, which returns a
                    // double, so a signed count type holding, say, -1 is caught below instead of
                    // turning into a huge size.
                    const std::string_view n = take(plySize(property.countType), element, i, property);
                    const double length = loadPly(property.countType, n.data(), order);
                    if (length < 0)
                        fail(source, byteAt(cursor.position()),
                             "negative list length in " + element.name + " " + std::to_string(i));
                    values = static_cast<std::size_t>(length);
                }
                // take checks that values times the type's width is still left, so a length larger
                // than the data fails with the element, item and property named.
                const std::string_view raw = take(values * plySize(property.type), element, i, property);
                // Only the vertex element's axis properties are stored; for "property double x"
                // the eight bytes read are narrowed to float.
                if (e == vertexIndex)
                    for (int a = 0; a < 3; ++a)
                        if (axis[a] == static_cast<int>(p))
                            data.positions[3 * i + a] = narrowToFloat(loadPly(property.type, raw.data(), order));
            }
    }
    // Bytes left after every announced element fail, which is how a miscounted header shows in
    // binary files.
    if (cursor.remaining() != 0)
        fail(source, byteAt(cursor.position()),
             std::to_string(cursor.remaining()) + " bytes after the last element the header announces");
    return data;
}

} // namespace kyformats
