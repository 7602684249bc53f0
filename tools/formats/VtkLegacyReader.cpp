// Reader for legacy VTK files (.vtk): POLYDATA and UNSTRUCTURED_GRID datasets
// in ASCII or big-endian binary, with float or double points. The particles
// are the POINTS; the sections after them are walked to list the point
// attributes, to pick up a particle radius stored as one-value field data and
// to make sure every section the file announces is there in full (legacy VTK
// has no end marker; a section cut short is how a truncated file shows). A
// section keyword we don't know ends that walk quietly, since newer writers
// add sections freely, unless it is a number (a count that is too small left
// values behind) or the last word of the file (the cut fell in a keyword).

#include "formats/Bytes.h"
#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

#include <algorithm>
#include <cctype>

namespace kyformats
{
namespace
{
// Gives the byte width of one value of a legacy VTK type name, or 0 for a name it does not know,
// which values() turns into an error. The match is exact and case-sensitive. For example, 10
// "double" values take 80 bytes of binary data.
std::size_t binarySize(std::string_view type)
{
    if (type == "unsigned_char" || type == "char")
        return 1;
    if (type == "short" || type == "unsigned_short")
        return 2;
    if (type == "int" || type == "unsigned_int" || type == "float" || type == "vtktypeint32" ||
        type == "vtktypeuint32")
        return 4;
    if (type == "double" || type == "vtktypeint64" || type == "vtktypeuint64")
        return 8;
    return 0;
}

// Walks the file as whitespace-separated words for ASCII data and keyword
// lines, and as raw bytes for binary data.
class VtkScanner
{
public:
    // The source name is held by pointer, so the caller's string must outlive the scanner. A
    // pointer member, unlike a reference member, leaves the scanner copy-assignable, and
    // readVtkLegacy needs that to peek at a word and then restore the scanner with scan =
    // beforePeek.
    VtkScanner(std::string_view bytes, const std::string& source) : bytes(bytes), source(&source) {}

    std::size_t line() const { return lineNumber; }
    std::size_t position() const { return offset; }

    // Skips whitespace (counting the newlines in it), then returns the run of non-space bytes. It
    // returns nullopt only when nothing but whitespace is left. The returned view points into the
    // file's bytes, so it stays valid as long as they do.
    std::optional<std::string_view> word()
    {
        skipBlanks();
        if (offset >= bytes.size())
            return std::nullopt;
        const std::size_t start = offset;
        while (offset < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[offset])))
            ++offset;
        return bytes.substr(start, offset - start);
    }

    // The rest of the current line, and the scanner moves to the next one:
    // binary data starts right after the line that announces it.
    std::string_view restOfLine()
    {
        // Starts at the current offset, so after word() this returns whatever follows that word on
        // the same line, which may be empty; for example, " float" after reading "POINTS 5".
        const std::size_t start = offset;
        while (offset < bytes.size() && bytes[offset] != '\n')
            ++offset;
        std::string_view rest = bytes.substr(start, offset - start);
        // On a last line without a newline the offset stays at the end and the line count does not
        // grow, so later calls return empty views.
        if (offset < bytes.size())
        {
            ++offset;
            ++lineNumber;
        }
        // A CRLF file leaves '\r' before the '\n'; it is dropped so that the returned line matches
        // one from an LF file.
        if (!rest.empty() && rest.back() == '\r')
            rest.remove_suffix(1);
        return rest;
    }

    std::string_view takeBinary(std::size_t count, const std::string& what)
    {
        // Compares against the bytes left rather than computing offset + count, so a huge count
        // cannot overflow the sum. The offset never passes bytes.size(), so the subtraction cannot
        // wrap.
        if (count > bytes.size() - offset)
            fail(*source, byteAt(offset),
                 "file ends early: expected " + what + " (" + std::to_string(count) + " bytes), " +
                     std::to_string(bytes.size() - offset) + " left");
        const std::string_view data = bytes.substr(offset, count);
        offset += count;
        return data;
    }

    template <typename T>
    T number(const std::string& what)
    {
        // Reads one word and parses it as T. A failure reports the current line, which after
        // skipping blanks is the word's own line, or the last line when the data has run out.
        const auto w = word();
        if (!w)
            fail(*source, lineAt(lineNumber), "file ends early: expected " + what);
        const auto value = parseNumber<T>(*w);
        if (!value)
            fail(*source, lineAt(lineNumber), "expected " + what + ", found " + quoted(*w));
        return *value;
    }

private:
    // Counts each '\n' it passes so that line() stays right for messages. A '\r' counts as
    // ordinary whitespace.
    void skipBlanks()
    {
        while (offset < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[offset])))
        {
            if (bytes[offset] == '\n')
                ++lineNumber;
            ++offset;
        }
    }

    std::string_view bytes;
    const std::string* source;
    std::size_t offset = 0;
    std::size_t lineNumber = 1;
};

// Binds the shared scanner by reference, together with the source name and the file's encoding.
// Every read through VtkFile therefore advances the same scanner that readVtkLegacy keeps using.
struct VtkFile
{
    VtkScanner& scan;
    const std::string& source;
    bool binary;

    // Parses the count as long long, so a negative value such as "-5" is reported as negative
    // instead of wrapping to a huge size_t.
    std::size_t headerCount(std::string_view keyword)
    {
        const auto count = scan.number<long long>(std::string("a count after ") + std::string(keyword));
        if (count < 0)
            fail(source, lineAt(scan.line()), "negative count after " + std::string(keyword));
        return static_cast<std::size_t>(count);
    }

    // Reads count values of the given type as doubles; for sections whose
    // values we only skip, keep = false avoids storing them.
    std::vector<double> values(std::string_view type, std::size_t count, const std::string& what, bool keep)
    {
        std::vector<double> result;
        // The type is checked before anything is read, so an unknown type fails even when the
        // count is 0.
        const std::size_t size = binarySize(type);
        if (size == 0)
            fail(source, lineAt(scan.line()), "unsupported data type " + quoted(type) + " for " + what);
        if (binary)
        {
            // In binary files the data starts on the line after its header, so the rest of the
            // header line (for example " float" after "POINTS 5") is dropped first.
            scan.restOfLine();
            // Guards count * size against wrapping; for example, a count of 2^62 with 8-byte
            // values would otherwise wrap to a small byte count and pass takeBinary.
            if (count > std::numeric_limits<std::size_t>::max() / size)
                fail(source, lineAt(scan.line()), "count too large for " + what);
            const std::string_view data = scan.takeBinary(count * size, what);
            if (keep)
            {
                result.resize(count);
                for (std::size_t i = 0; i < count; ++i)
                    result[i] = loadBinary(type, data.data() + i * size);
            }
            return result;
        }
        if (keep)
            result.reserve(std::min<std::size_t>(count, std::size_t{1} << 20));
        for (std::size_t i = 0; i < count; ++i)
        {
            const auto word = scan.word();
            // A missing word and a word that is not a number both fail below; the message says
            // which one happened and which value of how many was expected.
            const auto value = word ? parseNumber<double>(*word) : std::nullopt;
            if (!value)
            {
                const std::string expected = "a number (" + std::to_string(i + 1) + " of " + std::to_string(count) +
                                             " values of " + what + ")";
                fail(source, lineAt(scan.line()),
                     word ? "expected " + expected + ", found " + quoted(*word) : "file ends early: expected " + expected);
            }
            if (keep)
                result.push_back(*value);
        }
        return result;
    }

    // The points' coordinates as floats. Binary floats go straight from the
    // file's bytes to the floats, without the doubles that values() keeps
    // (the same numbers: a float widened and narrowed again is itself).
    std::vector<float> coordinates(std::string_view type, std::size_t count)
    {
        std::vector<float> result;
        // ASCII points and double points go through values() and are then narrowed one by one with
        // narrowToFloat. Only binary float data takes the direct path below.
        if (!binary || type != "float")
        {
            const std::vector<double> wide = values(type, count, "POINTS", true);
            result.resize(wide.size());
            std::transform(wide.begin(), wide.end(), result.begin(), narrowToFloat);
            return result;
        }
        scan.restOfLine();
        // The same guard against wrapping as in values(), here for count times 4 bytes.
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(float))
            fail(source, lineAt(scan.line()), "count too large for POINTS");
        const std::string_view data = scan.takeBinary(count * sizeof(float), "POINTS");
        result.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            result[i] = loadScalar<float>(data.data() + i * sizeof(float), ByteOrder::big);
        return result;
    }

    // Binary legacy VTK is always read as big-endian here. The last return serves "vtktypeuint64",
    // the only name left that binarySize accepts. 64-bit integers above 2^53 lose precision in the
    // double.
    static double loadBinary(std::string_view type, const char* at)
    {
        const ByteOrder big = ByteOrder::big;
        if (type == "float")
            return loadScalar<float>(at, big);
        if (type == "double")
            return loadScalar<double>(at, big);
        // "char" is read as signed, so the byte 0xFF yields -1, while "unsigned_char" yields 255.
        if (type == "char")
            return static_cast<std::int8_t>(*at);
        if (type == "unsigned_char")
            return static_cast<std::uint8_t>(*at);
        if (type == "short")
            return loadScalar<std::int16_t>(at, big);
        if (type == "unsigned_short")
            return loadScalar<std::uint16_t>(at, big);
        if (type == "int" || type == "vtktypeint32")
            return loadScalar<std::int32_t>(at, big);
        if (type == "unsigned_int" || type == "vtktypeuint32")
            return loadScalar<std::uint32_t>(at, big);
        if (type == "vtktypeint64")
            return static_cast<double>(loadScalar<std::int64_t>(at, big));
        return static_cast<double>(loadScalar<std::uint64_t>(at, big));
    }
};

// Compares exact names, case-sensitively; "Radius" is not treated as a radius.
bool isRadiusName(std::string_view name)
{
    return name == "radius" || name == "particle_radius" || name == "particleRadius";
}
} // namespace

ParticleData readVtkLegacy(std::string_view bytes, const std::string& source)
{
    ParticleData data;
    LineReader header(bytes);
    const auto first = header.next();
    // rfind with position 0 is a prefix test: the first line must begin with "# vtk DataFile".
    if (!first || first->rfind("# vtk DataFile", 0) != 0)
        fail(source, lineAt(1), "not a legacy VTK file (expected \"# vtk DataFile Version\")");
    if (!header.next())
        fail(source, lineAt(2), "file ends early: expected a title line");
    const auto encodingLine = header.next();
    const auto encodingWords = encodingLine ? splitWords(*encodingLine) : std::vector<std::string_view>{};
    // Thanks to short-circuit evaluation, encodingWords[0] is read only when the line holds
    // exactly one word.
    if (encodingWords.size() != 1 || (encodingWords[0] != "ASCII" && encodingWords[0] != "BINARY"))
        fail(source, lineAt(3), "expected ASCII or BINARY");
    const bool binary = encodingWords[0] == "BINARY";

    // A fresh scanner starts again at byte 0 and skips the three header lines that LineReader
    // already checked, so that its line numbers match the file's.
    VtkScanner scan(bytes, source);
    for (int i = 0; i < 3; ++i)
        scan.restOfLine();
    // word() skips newlines, so DATASET and its type may be split across lines or have extra
    // blanks between them.
    const auto datasetKeyword = scan.word();
    const auto datasetType = scan.word();
    if (!datasetKeyword || *datasetKeyword != "DATASET" || !datasetType)
        fail(source, lineAt(scan.line()), "expected DATASET POLYDATA or DATASET UNSTRUCTURED_GRID");
    if (*datasetType != "POLYDATA" && *datasetType != "UNSTRUCTURED_GRID")
        fail(source, lineAt(scan.line()),
             "dataset " + quoted(*datasetType) + " has no particle points (expected POLYDATA or UNSTRUCTURED_GRID)");

    VtkFile file{scan, source, binary};
    std::optional<std::string_view> keyword = scan.word();
    // A FIELD block before POINTS is laid out as its name, an array count, then for each array a
    // name, component count, tuple count, type and values. Everything is read and discarded, and
    // the loop repeats for several such blocks.
    while (keyword && *keyword == "FIELD")
    {
        // Dataset-level field data may come before the points; skip it.
        scan.word();
        const std::size_t arrays = file.headerCount("FIELD");
        for (std::size_t a = 0; a < arrays; ++a)
        {
            scan.word();
            const std::size_t components = file.headerCount("a field array name");
            const std::size_t tuples = file.headerCount("a field array");
            const auto type = scan.word();
            // A missing type becomes "", which values() rejects as an unsupported data type.
            file.values(type.value_or(""), components * tuples, "field array", false);
        }
        keyword = scan.word();
    }
    if (!keyword || *keyword != "POINTS")
        fail(source, lineAt(scan.line()), "expected POINTS, found " + quoted(keyword.value_or("the end of the file")));
    const std::size_t pointCount = file.headerCount("POINTS");
    const auto pointType = scan.word();
    if (!pointType || (*pointType != "float" && *pointType != "double"))
        fail(source, lineAt(scan.line()),
             "points must be float or double, found " + quoted(pointType.value_or("nothing")));
    data.format = std::string("VTK legacy, ") + (binary ? "binary" : "ASCII") + ", " + std::string(*datasetType) +
                  ", " + std::string(*pointType);

    // No encoding can hold more points than the file has bytes, so such a count is refused early.
    // This also bounds pointCount before it is multiplied by 3.
    if (pointCount > bytes.size())
        fail(source, lineAt(scan.line()),
             "POINTS announces " + std::to_string(pointCount) + " points, more than the file can hold");
    // Positions are stored interleaved as x, y, z, three floats per point.
    data.positions = file.coordinates(*pointType, pointCount * 3);

    // The attribute walk. Data sections hold one value set per point after
    // POINT_DATA and per cell after CELL_DATA.
    bool inPointData = false;
    // The value-set count from the latest POINT_DATA or CELL_DATA header. Before any such header
    // it is 0, so attribute sections read no values.
    std::size_t tupleCount = 0;
    // Lookup-table and color values are stored as unsigned bytes in binary files and as floats in
    // ASCII ones.
    const std::string numericType = binary ? "unsigned_char" : "float";
    while ((keyword = scan.word()))
    {
        const std::string_view k = *keyword;
        if (k == "CELLS" || k == "VERTICES" || k == "LINES" || k == "POLYGONS" || k == "TRIANGLE_STRIPS")
        {
            // In the older layout, second is how many integers follow; in the layout with OFFSETS,
            // first counts the offsets and second counts the connectivity entries.
            const std::size_t first = file.headerCount(k);
            const std::size_t second = file.headerCount(k);
            // Copies the scanner before peeking at the next word. If that word is not OFFSETS, the
            // copy is restored and the word is read again as data.
            const VtkScanner beforePeek = scan;
            const auto next = scan.word();
            if (next && *next == "OFFSETS")
            {
                // Newer layout: offsets then connectivity, each with its own type.
                const auto offsetType = scan.word();
                file.values(offsetType.value_or(""), first, "OFFSETS", false);
                // Compares optionals, so a missing word also counts as "not CONNECTIVITY" and
                // fails.
                if (scan.word() != std::optional<std::string_view>("CONNECTIVITY"))
                    fail(source, lineAt(scan.line()), "expected CONNECTIVITY after OFFSETS");
                const auto connectivityType = scan.word();
                file.values(connectivityType.value_or(""), second, "CONNECTIVITY", false);
            }
            else
            {
                scan = beforePeek;
                // Older layout: the cell list is second integers, counts and point indices
                // together.
                file.values("int", second, std::string(k), false);
            }
        }
        else if (k == "CELL_TYPES")
            file.values("int", file.headerCount(k), "CELL_TYPES", false);
        else if (k == "POINT_DATA" || k == "CELL_DATA")
        {
            tupleCount = file.headerCount(k);
            inPointData = k == "POINT_DATA";
            // Only POINT_DATA is checked against the point count; CELL_DATA counts are taken as
            // given.
            if (inPointData && tupleCount != pointCount)
                fail(source, lineAt(scan.line()),
                     "POINT_DATA has " + std::to_string(tupleCount) + " values, but POINTS has " +
                         std::to_string(pointCount));
        }
        else if (k == "SCALARS")
        {
            const auto name = scan.word();
            const auto type = scan.word();
            std::size_t components = 1;
            // The rest of the SCALARS line may hold a component count. Values below 1 become 1, so
            // "SCALARS temp float 3" gives 3 components, and a missing or unparsable count gives
            // 1.
            std::string_view rest = scan.restOfLine();
            if (const auto c = parseNumber<int>(splitWords(rest).empty() ? "" : splitWords(rest)[0]))
                components = static_cast<std::size_t>(std::max(*c, 1));
            const auto lookup = scan.word();
            if (!lookup || *lookup != "LOOKUP_TABLE")
                fail(source, lineAt(scan.line()), "expected LOOKUP_TABLE after SCALARS");
            // The lookup table's name is read and ignored.
            scan.word();
            // values() skips the rest of the LOOKUP_TABLE line for binary data.
            file.values(type.value_or(""), tupleCount * components, "SCALARS", false);
            // Only point data becomes an attribute. Cell data is still read through, which checks
            // that the section is complete.
            if (inPointData)
                data.attributes.push_back({std::string(name.value_or("")), static_cast<int>(components),
                                           std::string(type.value_or(""))});
        }
        else if (k == "COLOR_SCALARS")
        {
            const auto name = scan.word();
            const std::size_t components = file.headerCount(k);
            file.values(numericType, tupleCount * components, "COLOR_SCALARS", false);
            if (inPointData)
                data.attributes.push_back({std::string(name.value_or("")), static_cast<int>(components), "color"});
        }
        else if (k == "LOOKUP_TABLE")
        {
            scan.word();
            // Each lookup-table entry is RGBA, so a table of 256 entries holds 1024 values.
            file.values(numericType, file.headerCount(k) * 4, "LOOKUP_TABLE", false);
        }
        else if (k == "VECTORS" || k == "NORMALS" || k == "TENSORS" || k == "TEXTURE_COORDINATES")
        {
            const auto name = scan.word();
            // TENSORS hold 9 values each and VECTORS and NORMALS hold 3. TEXTURE_COORDINATES state
            // their own dimension before the type.
            const std::size_t components = k == "TENSORS" ? 9 : k == "TEXTURE_COORDINATES" ? file.headerCount(k) : 3;
            const auto type = scan.word();
            file.values(type.value_or(""), tupleCount * components, std::string(k), false);
            if (inPointData)
                data.attributes.push_back({std::string(name.value_or("")), static_cast<int>(components),
                                           std::string(type.value_or(""))});
        }
        else if (k == "METADATA")
        {
            // Array information as text lines, up to a blank line.
            scan.restOfLine();
            // The loop body is empty on purpose: each restOfLine call in the condition consumes
            // one line, until a blank line or the end of the data.
            while (scan.position() < bytes.size() && !splitWords(scan.restOfLine()).empty())
            {
            }
        }
        else if (k == "FIELD")
        {
            scan.word();
            const std::size_t arrays = file.headerCount("FIELD");
            for (std::size_t a = 0; a < arrays; ++a)
            {
                const auto name = scan.word();
                const std::size_t components = file.headerCount("a field array name");
                const std::size_t tuples = file.headerCount("a field array");
                const auto type = scan.word();
                // Only a one-value array is kept in memory, because only such an array can give
                // the radius; the values of all other arrays are just skipped.
                const bool single = components == 1 && tuples == 1;
                const std::vector<double> v =
                    file.values(type.value_or(""), components * tuples, "field array " + quoted(name.value_or("")),
                                single);
                // A one-value array with a radius name sets data.radius when statedRadius accepts
                // its value. Otherwise a point-data array with one tuple per point becomes an
                // attribute.
                if (single && isRadiusName(name.value_or("")) && statedRadius(v[0]))
                    data.radius = statedRadius(v[0]);
                else if (inPointData && tuples == pointCount)
                    data.attributes.push_back({std::string(name.value_or("")), static_cast<int>(components),
                                               std::string(type.value_or(""))});
            }
        }
        else if (parseNumber<double>(k))
            fail(source, lineAt(scan.line()),
                 "unexpected number " + quoted(k) +
                     " where a section should start (the previous section holds more values than its count says)");
        else if (scan.position() == bytes.size())
            fail(source, lineAt(scan.line()) + " (the end of the file)",
                 "file ends in the middle of a section keyword " + quoted(k));
        else
            break;
    }
    // Positions are always filled when the function returns; attributes and radius are filled only
    // if the file states them.
    return data;
}

} // namespace kyformats
