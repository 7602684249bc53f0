// Reader for VTK XML unstructured grids (.vtu). The particles are the Points
// DataArrays of every Piece, stored inline as ASCII or base64 binary, or in
// the AppendedData section as raw or base64 bytes, each binary form optionally
// zlib-compressed in blocks. The XML before AppendedData goes through a small
// scanner that checks every element closes where it should: a file cut short
// ends inside an open element, and that is what tells it from a whole one.
// Raw appended bytes may contain anything, including '<', so the scanner stops
// at AppendedData; that section is checked from both ends instead (its
// closing tags must end the file and every appended array must fit between).
// An array's text is its own character data: VTK 9 puts InformationKey
// elements inside a DataArray after the values, and those are not values.

#include "formats/Bytes.h"
#include "formats/Compression.h"
#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

#include <algorithm>
#include <map>

namespace kyformats
{
namespace
{
// Only these four characters count as XML whitespace here; unlike isspace, vertical tab and form
// feed are not blanks.
bool isBlank(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Holds one start tag. If an attribute appears twice, the later value wins, because the scanner
// assigns into the map.
struct Element
{
    std::string name;
    std::map<std::string, std::string> attributes;
    std::size_t line = 0;
    bool selfClosing = false;
};

// A missing attribute gives the fallback, while an attribute that is present but empty stays
// empty.
std::string attribute(const Element& element, const std::string& name, const std::string& fallback = "")
{
    const auto found = element.attributes.find(name);
    return found == element.attributes.end() ? fallback : found->second;
}

// Tokens of an XML document in order: start tags, end tags and the text
// between them. Comments, processing instructions and declarations are
// skipped, CDATA sections are text. The scanner keeps the stack of open
// elements and fails on an end tag that closes another element, on anything
// but blanks after the root closes, and on the end of the data while an
// element is still open.
class XmlScanner
{
public:
    // finished is returned once the data has ended with no element still open.
    enum class Kind
    {
        start,
        end,
        text,
        finished
    };

    struct Token
    {
        Kind kind = Kind::finished;
        Element element;       // start: the element; end: its name and line
        std::string_view text; // text: the characters as they stand
    };

    // Keeps a reference to the source name, so the caller's string must outlive the scanner.
    XmlScanner(std::string_view xml, const std::string& source) : xml(xml), source(source) {}

    std::size_t line() const { return lineNumber; }
    std::size_t position() const { return offset; }
    // The innermost open element is last; a self-closing element never appears here.
    const std::vector<Element>& openElements() const { return open; }

    Token next()
    {
        while (offset < xml.size())
        {
            // Blanks outside every element are skipped quietly; any other text there fails below.
            if (open.empty() && isBlank(xml[offset]))
            {
                advanceTo(offset + 1);
                continue;
            }
            if (xml[offset] != '<')
            {
                // Text runs up to the next '<', or to the end of the data when find returns npos,
                // which std::min clamps.
                const std::size_t end = std::min(xml.find('<', offset), xml.size());
                const std::string_view text = xml.substr(offset, end - offset);
                const std::size_t textLine = lineNumber;
                advanceTo(end);
                // The line is checked only after advancing, but textLine keeps the line where the
                // text began for the message.
                if (open.empty())
                    fail(source, lineAt(textLine), "text " + quoted(text.substr(0, text.find_last_not_of(" \t\r\n") + 1)) +
                                                       " outside the <VTKFile> element");
                // Text inside elements is returned as it stands, without decoding entities.
                return {Kind::text, {}, text};
            }
            if (startsWith("<!--"))
            {
                skipPast("-->", "a comment");
                continue;
            }
            if (startsWith("<![CDATA["))
            {
                // 9 is the length of "<![CDATA[". After skipPast, offset - 3 excludes "]]>", so
                // the returned text has neither marker.
                const std::size_t start = offset + 9;
                skipPast("]]>", "a CDATA section");
                if (open.empty())
                    fail(source, lineAt(lineNumber), "CDATA outside the <VTKFile> element");
                return {Kind::text, {}, xml.substr(start, offset - 3 - start)};
            }
            if (startsWith("<?"))
            {
                skipPast("?>", "a processing instruction");
                continue;
            }
            // Checked after "<!--" and "<![CDATA[", because both of those also begin with "<!".
            if (startsWith("<!"))
            {
                skipPast(">", "a declaration");
                continue;
            }
            return tag();
        }
        // Reaching the end with elements still open is how a cut-off file shows; the message names
        // the innermost open element and its line.
        if (!open.empty())
            fail(source, lineAt(lineNumber) + " (the end of the file)",
                 "file ends inside <" + open.back().name + "> opened at " + lineAt(open.back().line) +
                     (open.size() > 1 ? " (" + std::to_string(open.size()) + " elements left open)" : ""));
        // A default Token has kind finished.
        return {};
    }

private:
    // compare reads at most to the end of the data, so a prefix that would run past it simply does
    // not match.
    bool startsWith(std::string_view prefix) const { return xml.compare(offset, prefix.size(), prefix) == 0; }

    // Line numbers are counted only over the span being skipped. Every move of offset must
    // therefore go through here, which is why tag() moves a local cursor and advances once at the
    // end.
    void advanceTo(std::size_t end)
    {
        lineNumber += static_cast<std::size_t>(std::count(xml.begin() + static_cast<std::ptrdiff_t>(offset),
                                                          xml.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        offset = end;
    }

    // Moves past the next terminator. A missing one means the file ends inside that construct.
    void skipPast(std::string_view terminator, const std::string& what)
    {
        const std::size_t found = xml.find(terminator, offset);
        if (found == std::string_view::npos)
            fail(source, lineAt(lineNumber), "file ends inside " + what + " (no " + quoted(terminator) + ")");
        advanceTo(found + terminator.size());
    }

    // Parses from '<' up to '>'. Attribute values may span lines, but messages report the line
    // where the tag began.
    Token tag()
    {
        const std::size_t tagLine = lineNumber;
        const std::string here = lineAt(tagLine);
        std::size_t i = offset + 1;
        // An end tag "</name>" may hold only blanks after its name; any attribute-like text there
        // fails.
        const bool closing = i < xml.size() && xml[i] == '/';
        i += closing;
        const std::size_t nameStart = i;
        // The name ends at a blank, at '>' or at '/'. For "<Piece/>" it is "Piece".
        while (i < xml.size() && !isBlank(xml[i]) && xml[i] != '>' && xml[i] != '/')
            ++i;
        if (i >= xml.size())
            fail(source, here + " (the end of the file)", "file ends inside a tag");
        Element element;
        element.name = std::string(xml.substr(nameStart, i - nameStart));
        element.line = tagLine;
        if (element.name.empty())
            fail(source, here, "a tag without a name");
        // Attributes: name = "value" or name = 'value'.
        while (true)
        {
            while (i < xml.size() && isBlank(xml[i]))
                ++i;
            if (i >= xml.size())
                fail(source, here + " (the end of the file)", "file ends inside <" + element.name + ">");
            // A '/' ends the attribute list only in a start tag, where it must begin "/>".
            if (xml[i] == '>' || (xml[i] == '/' && !closing))
                break;
            if (closing)
                fail(source, here, "unexpected " + quoted(xml.substr(i, 1)) + " in </" + element.name + ">");
            const std::size_t attributeStart = i;
            while (i < xml.size() && !isBlank(xml[i]) && xml[i] != '=' && xml[i] != '>' && xml[i] != '/')
                ++i;
            const std::string name(xml.substr(attributeStart, i - attributeStart));
            while (i < xml.size() && isBlank(xml[i]))
                ++i;
            if (name.empty() || i >= xml.size() || xml[i] != '=')
                fail(source, here, "malformed attribute in <" + element.name + ">");
            ++i;
            while (i < xml.size() && isBlank(xml[i]))
                ++i;
            if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\''))
                fail(source, here, "attribute " + quoted(name) + " of <" + element.name + "> has no quoted value");
            // The value runs to the next matching quote, with no escapes; the other quote
            // character may appear inside it.
            const std::size_t valueEnd = xml.find(xml[i], i + 1);
            if (valueEnd == std::string_view::npos)
                fail(source, here, "unterminated value of attribute " + quoted(name) + " in <" + element.name + ">");
            element.attributes[name] = std::string(xml.substr(i + 1, valueEnd - i - 1));
            i = valueEnd + 1;
        }
        if (xml[i] == '/')
        {
            // A '/' must be followed directly by '>'; "<a / >" fails.
            if (i + 1 >= xml.size() || xml[i + 1] != '>')
                fail(source, here, "expected \"/>\" to end <" + element.name + ">");
            element.selfClosing = true;
            ++i;
        }
        advanceTo(i + 1);
        if (closing)
        {
            // An end tag must close the innermost open element; a crossed or stray end tag fails
            // with the name of the element that is open.
            if (open.empty() || open.back().name != element.name)
                fail(source, here,
                     "</" + element.name + "> closes " +
                         (open.empty() ? std::string("nothing") : "<" + open.back().name + "> opened at " + lineAt(open.back().line)));
            open.pop_back();
            return {Kind::end, std::move(element), {}};
        }
        // The first start tag with nothing open is the root and sets rootClosed. Any later start
        // tag with nothing open is a second root and fails.
        if (rootClosed && open.empty())
            fail(source, here, "<" + element.name + "> after the root element closed");
        if (open.empty())
            rootClosed = true;
        // Self-closing elements are never pushed, so no end token follows them.
        if (!element.selfClosing)
            open.push_back({element.name, {}, element.line, false});
        return {Kind::start, std::move(element), {}};
    }

    std::string_view xml;
    const std::string& source;
    std::size_t offset = 0;
    std::size_t lineNumber = 1;
    std::vector<Element> open;
    bool rootClosed = false;
};

// Maps a standard base64 character to its value from 0 to 63; any other character, '=' included,
// gives -1.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes base64 text, ignoring whitespace; `where` names the array.
std::string decodeBase64(std::string_view text, const std::string& source, const std::string& where)
{
    std::string out;
    // Reserves about three bytes per four characters; blanks make this an overestimate.
    out.reserve(text.size() / 4 * 3);
    unsigned buffer = 0;
    int bits = 0;
    // Once '=' has been seen, only blanks or more '=' may follow; any alphabet character after it
    // fails.
    bool padding = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (isBlank(c))
            continue;
        if (c == '=')
        {
            padding = true;
            continue;
        }
        const int value = base64Value(c);
        if (value < 0 || padding)
            fail(source, where, "invalid base64 character " + quoted(std::string_view(&text[i], 1)) + " at character " +
                                    std::to_string(i));
        // Each character adds 6 bits, and every time 8 or more bits are waiting, one byte is
        // emitted. For example, 4 characters give 24 bits and 3 bytes. Leftover bits below 8 at
        // the end are dropped.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

// Characters of base64 text that encode exactly `bytes` bytes (with padding).
std::uint64_t base64Length(std::uint64_t bytes)
{
    // Rounds up to whole groups of 4 characters; for example, 3 bytes take 4 characters and 4
    // bytes take 8.
    return (bytes + 2) / 3 * 4;
}

// Byte width of a VTK XML type name, or 0 for a name not listed here.
std::size_t typeSize(const std::string& type)
{
    if (type == "Int8" || type == "UInt8")
        return 1;
    if (type == "Int16" || type == "UInt16")
        return 2;
    if (type == "Int32" || type == "UInt32" || type == "Float32")
        return 4;
    if (type == "Int64" || type == "UInt64" || type == "Float64")
        return 8;
    return 0;
}

// File-wide settings taken from the VTKFile root and the AppendedData tag, shared read-only by
// VtuFile.
struct Layout
{
    ByteOrder order = ByteOrder::little;
    std::size_t headerSize = 4; // UInt32 or UInt64 size words
    bool compressed = false;
    bool appendedBase64 = false;
    std::string_view appended; // bytes after the '_' marker up to </AppendedData>
    // The file offset of the first appended byte, used to report an appended array's position in
    // the file.
    std::size_t appendedStart = 0;
    bool hasAppended = false;
};

// Reads size word number index. The caller must supply at least (index + 1) * headerSize bytes;
// measureBlock ensures that through its words helper.
std::uint64_t headerWord(std::string_view bytes, std::size_t index, const Layout& layout)
{
    const char* at = bytes.data() + index * layout.headerSize;
    return layout.headerSize == 8 ? loadScalar<std::uint64_t>(at, layout.order)
                                  : loadScalar<std::uint32_t>(at, layout.order);
}

// One binary array as it is stored: the size words, then the data (plain) or
// [blocks, block size, last block size, compressed sizes...] then the zlib
// blocks (compressed). In base64 the plain form is encoded as one piece and
// the compressed form's table and blocks apart, as VTK writes them.
struct BinaryBlock
{
    std::string_view encoded;  // exactly the block's bytes or base64 text
    std::string header;        // decoded size words
    std::uint64_t dataSize = 0; // bytes once decoded and inflated
    // The number of zlib blocks; it stays 0 when the data is not compressed.
    std::uint64_t blocks = 0;
    std::string where;          // the array and, when appended, its byte
};

// Reads the size words at the start of `text` (which may run on past the
// block) and finds where the block ends; fails when it ends past the text.
BinaryBlock measureBlock(std::string_view text, bool base64, const Layout& layout, const std::string& source,
                         const std::string& where)
{
    const std::size_t hs = layout.headerSize;
    // Decodes the first count size words from the start of the text. In base64 this takes the
    // padded length of count * hs bytes; for example, three UInt32 words (12 bytes) take 16
    // characters.
    const auto words = [&](std::uint64_t count, const std::string& what) {
        const std::uint64_t needed = base64 ? base64Length(count * hs) : count * hs;
        if (needed > text.size())
            fail(source, where, "file ends inside " + what + " (" + std::to_string(needed) + " " +
                                    (base64 ? "characters" : "bytes") + " needed, " + std::to_string(text.size()) +
                                    " left)");
        const std::string_view part = text.substr(0, static_cast<std::size_t>(needed));
        std::string decoded = base64 ? decodeBase64(part, source, where) : std::string(part);
        if (decoded.size() < count * hs)
            fail(source, where, "damaged " + what);
        return decoded;
    };
    BinaryBlock block;
    std::uint64_t encodedSize = 0;
    if (!layout.compressed)
    {
        block.header = words(1, "the array's size header");
        block.dataSize = headerWord(block.header, 0, layout);
        // The data cannot be longer than the text that holds it. This bound also keeps hs +
        // dataSize from overflowing below.
        if (block.dataSize > text.size())
            fail(source, where,
                 "array announces " + std::to_string(block.dataSize) + " bytes, more than the file holds (" +
                     std::to_string(text.size()) + ")");
        // For example, a UInt32 header and 12 data bytes take 16 raw bytes, or 24 base64
        // characters.
        encodedSize = base64 ? base64Length(hs + block.dataSize) : hs + block.dataSize;
    }
    else
    {
        const std::string first = words(3, "the compressed array's header");
        block.blocks = headerWord(first, 0, layout);
        // Each block needs at least one byte, so more blocks than text bytes cannot fit. This
        // bound also keeps (3 + blocks) * hs small.
        if (block.blocks > text.size())
            fail(source, where, "compressed data announces " + std::to_string(block.blocks) + " blocks");
        block.header = words(3 + block.blocks, "the compressed array's block table");
        const std::uint64_t blockSize = headerWord(block.header, 1, layout);
        const std::uint64_t lastSize = headerWord(block.header, 2, layout);
        std::uint64_t compressedTotal = 0;
        for (std::uint64_t b = 0; b < block.blocks; ++b)
        {
            compressedTotal += headerWord(block.header, static_cast<std::size_t>(3 + b), layout);
            // The running total is checked inside the loop, so it cannot overflow even with many
            // large entries.
            if (compressedTotal > text.size())
                fail(source, where,
                     "compressed blocks announce more bytes than the file holds (" + std::to_string(text.size()) + ")");
        }
        // A last-block size of 0 means the last block is full. For example, 3 blocks of 32768
        // bytes with a last size of 1000 give 2 * 32768 + 1000 = 66536 bytes.
        if (block.blocks > 0)
            block.dataSize = (block.blocks - 1) * blockSize + (lastSize != 0 ? lastSize : blockSize);
        // In base64 the table and the blocks are encoded apart, and each is padded on its own.
        encodedSize = base64 ? base64Length((3 + block.blocks) * hs) + base64Length(compressedTotal)
                             : (3 + block.blocks) * hs + compressedTotal;
    }
    if (encodedSize > text.size())
        fail(source, where,
             "file ends inside the array's data (" + std::to_string(encodedSize) + " " +
                 (base64 ? "characters" : "bytes") + " needed, " + std::to_string(text.size()) + " left)");
    // encoded points into text. For inline arrays that text is the caller's compact string, so the
    // block is valid only while that string lives, which is why block() takes compact by
    // reference.
    block.encoded = text.substr(0, static_cast<std::size_t>(encodedSize));
    block.where = where;
    return block;
}

std::string unpackBlock(const BinaryBlock& block, bool base64, const Layout& layout, const std::string& source)
{
    const std::string& where = block.where;
    const std::size_t hs = layout.headerSize;
    if (!layout.compressed)
    {
        // The plain form decodes as one piece; the hs bytes of the size word come first and are
        // cut off.
        const std::string decoded = base64 ? decodeBase64(block.encoded, source, where) : std::string(block.encoded);
        if (decoded.size() < hs + block.dataSize)
            fail(source, where, "binary data ends before the " + std::to_string(block.dataSize) + " bytes it announces");
        return decoded.substr(hs, static_cast<std::size_t>(block.dataSize));
    }
    // Skips the table's encoded length, then decodes the rest as one run of compressed bytes.
    const std::size_t tableSize = static_cast<std::size_t>((3 + block.blocks) * hs);
    const std::size_t tableEncoded = base64 ? static_cast<std::size_t>(base64Length(tableSize)) : tableSize;
    const std::string body = base64 ? decodeBase64(block.encoded.substr(tableEncoded), source, where)
                                    : std::string(block.encoded.substr(tableEncoded));
    const std::uint64_t blockSize = headerWord(block.header, 1, layout);
    const std::uint64_t lastSize = headerWord(block.header, 2, layout);
    std::string out;
    std::size_t offset = 0;
    for (std::uint64_t b = 0; b < block.blocks; ++b)
    {
        const std::uint64_t compressedSize = headerWord(block.header, static_cast<std::size_t>(3 + b), layout);
        // Every block inflates to blockSize except the last, which inflates to lastSize when that
        // is not 0.
        const std::uint64_t expected = (b + 1 == block.blocks && lastSize != 0) ? lastSize : blockSize;
        // offset never passes body.size(), since each block is checked before offset moves past
        // it, so the subtraction cannot wrap.
        if (compressedSize > body.size() - offset)
            fail(source, where,
                 "compressed block " + std::to_string(b) + " of " + std::to_string(block.blocks) + " needs " +
                     std::to_string(compressedSize) + " bytes, " + std::to_string(body.size() - offset) + " left");
        // zlib cannot expand data by more than about 1032 times.
        if (expected > compressedSize * 1032 + 64)
            fail(source, where,
                 "compressed block " + std::to_string(b) + " claims to inflate " + std::to_string(compressedSize) +
                     " bytes into " + std::to_string(expected));
        // Each block is inflated to its expected size, and the blocks are appended in order.
        out += inflateZlib(std::string_view(body).substr(offset, static_cast<std::size_t>(compressedSize)),
                           static_cast<std::size_t>(expected), source, where + ", block " + std::to_string(b));
        offset += static_cast<std::size_t>(compressedSize);
    }
    return out;
}

// A DataArray as the scan found it; appended arrays are resolved once the
// extent of the appended data is known.
struct ArrayRecord
{
    Element element;
    std::string section; // Points, PointData, FieldData, Cells, CellData...
    std::string text;    // its own character data, for inline arrays
    std::string where;   // "line N, <what>" for messages
    std::optional<std::size_t> piece; // which Piece it belongs to
};

// An array without a format attribute counts as ASCII.
std::string arrayFormat(const ArrayRecord& array)
{
    return attribute(array.element, "format", "ascii");
}

// Compares exact names, case-sensitively.
bool isRadiusName(const std::string& name)
{
    return name == "radius" || name == "particle_radius" || name == "particleRadius";
}

class VtuFile
{
public:
    // Keeps references to the source name and the layout; both must outlive the VtuFile.
    VtuFile(const std::string& source, const Layout& layout) : source(source), layout(layout) {}

    // The binary block of an inline binary or an appended array.
    BinaryBlock block(const ArrayRecord& array, std::string& compact) const
    {
        const std::string format = arrayFormat(array);
        if (format == "binary")
        {
            // Blanks are removed so that the text's length can be compared with the character
            // counts from base64Length.
            compact.clear();
            for (const char c : array.text)
                if (!isBlank(c))
                    compact.push_back(c);
            BinaryBlock found = measureBlock(compact, true, layout, source, array.where);
            // An inline binary array must be exactly one block; base64 characters left over after
            // it fail.
            if (found.encoded.size() != compact.size())
                fail(source, array.where,
                     "the array's text holds " + std::to_string(compact.size() - found.encoded.size()) +
                         " base64 characters after its data");
            return found;
        }
        if (format != "appended")
            fail(source, array.where, "unknown DataArray format " + quoted(format));
        if (!layout.hasAppended)
            fail(source, array.where, "array is appended but the file has no AppendedData section");
        const std::string offsetText = attribute(array.element, "offset");
        const auto offsetValue = parseNumber<unsigned long long>(offsetText);
        // An offset equal to the appended size passes this check; measureBlock then fails on the
        // empty text it is given.
        if (!offsetValue || *offsetValue > layout.appended.size())
            fail(source, array.where, "appended offset " + quoted(offsetText) + " lies outside the appended data (" +
                                          std::to_string(layout.appended.size()) + " bytes)");
        const std::string where =
            array.where + ", " + byteAt(layout.appendedStart + static_cast<std::size_t>(*offsetValue));
        // The text runs to the end of the appended data; measureBlock cuts it to the block's own
        // length.
        return measureBlock(layout.appended.substr(static_cast<std::size_t>(*offsetValue)), layout.appendedBase64,
                            layout, source, where);
    }

    // The array's decoded bytes (binary) or words (ASCII) are counted
    // against what its attributes promise, without inflating anything.
    std::uint64_t valueCount(const ArrayRecord& array) const
    {
        // ASCII arrays count their words. Binary arrays divide the announced byte size by the
        // type's width, so a remainder is dropped, and an unknown type gives 0.
        if (arrayFormat(array) == "ascii")
            return splitWords(array.text, " \t\r\n").size();
        std::string compact;
        const std::size_t size = typeSize(attribute(array.element, "type"));
        return size == 0 ? 0 : block(array, compact).dataSize / size;
    }

    std::vector<double> values(const ArrayRecord& array) const
    {
        const std::string type = attribute(array.element, "type");
        std::vector<double> result;
        // Every word of an ASCII array must parse as a number, whatever the array's type says.
        if (arrayFormat(array) == "ascii")
        {
            const auto words = splitWords(array.text, " \t\r\n");
            result.reserve(words.size());
            for (std::size_t i = 0; i < words.size(); ++i)
            {
                const auto value = parseNumber<double>(words[i]);
                if (!value)
                    fail(source, array.where, "value " + std::to_string(i) + " is not a number: " + quoted(words[i]));
                result.push_back(*value);
            }
            return result;
        }
        const std::size_t size = typeSize(type);
        if (size == 0)
            fail(source, array.where, "unsupported DataArray type " + quoted(type));
        std::string compact;
        const BinaryBlock found = block(array, compact);
        // Inline binary data is always base64; appended data is base64 only when its encoding says
        // so.
        const std::string raw = unpackBlock(found, arrayFormat(array) == "binary" || layout.appendedBase64, layout, source);
        // For example, 10 bytes of Float32 data would leave 2 bytes over and fail here.
        if (raw.size() % size != 0)
            fail(source, array.where,
                 "binary data of " + std::to_string(raw.size()) + " bytes is not a whole number of " + type + " values");
        result.resize(raw.size() / size);
        for (std::size_t i = 0; i < result.size(); ++i)
            result[i] = load(type, raw.data() + i * size);
        return result;
    }

private:
    // Types not listed here fall through to UInt64; values() has already refused names that
    // typeSize does not know.
    double load(const std::string& type, const char* at) const
    {
        const ByteOrder order = layout.order;
        if (type == "Float32")
            return loadScalar<float>(at, order);
        if (type == "Float64")
            return loadScalar<double>(at, order);
        if (type == "Int8")
            return static_cast<std::int8_t>(*at);
        if (type == "UInt8")
            return static_cast<std::uint8_t>(*at);
        if (type == "Int16")
            return loadScalar<std::int16_t>(at, order);
        if (type == "UInt16")
            return loadScalar<std::uint16_t>(at, order);
        if (type == "Int32")
            return loadScalar<std::int32_t>(at, order);
        if (type == "UInt32")
            return loadScalar<std::uint32_t>(at, order);
        if (type == "Int64")
            return static_cast<double>(loadScalar<std::int64_t>(at, order));
        return static_cast<double>(loadScalar<std::uint64_t>(at, order));
    }

    const std::string& source;
    const Layout& layout;
};

// The appended data lies between the '_' marker after <AppendedData> and the
// closing tags that must end the file; a file cut inside it lacks them.
void findAppendedData(std::string_view bytes, const XmlScanner& scan, const Element& tag, Layout& layout,
                      const std::string& source)
{
    // At this point the open stack holds VTKFile and AppendedData itself. A self-closing or nested
    // AppendedData therefore fails.
    const std::vector<Element>& open = scan.openElements();
    if (open.size() != 2 || open[0].name != "VTKFile")
        fail(source, lineAt(tag.line), "AppendedData must sit directly inside <VTKFile>");
    const std::string encoding = attribute(tag, "encoding", "raw");
    if (encoding != "raw" && encoding != "base64")
        fail(source, lineAt(tag.line), "unknown AppendedData encoding " + quoted(encoding));
    // scan.position() is just past the AppendedData start tag.
    std::size_t marker = scan.position();
    while (marker < bytes.size() && isBlank(bytes[marker]))
        ++marker;
    if (marker >= bytes.size() || bytes[marker] != '_')
        fail(source, lineAt(scan.line()), "AppendedData has no '_' marker before its data");

    std::size_t end = bytes.size();
    // Strips trailing blanks, then requires the closing tag to end what is left. The two calls
    // require the file to end with "</AppendedData>" and then "</VTKFile>", with only blanks
    // between them and after them.
    const auto expectAtEnd = [&](std::string_view closing) {
        while (end > marker + 1 && isBlank(bytes[end - 1]))
            --end;
        if (end < marker + 1 + closing.size() || bytes.substr(end - closing.size(), closing.size()) != closing)
            fail(source, byteAt(bytes.size()) + " (the end of the file)",
                 "file ends inside the appended data (it must end with </AppendedData> and </VTKFile>)");
        end -= closing.size();
    };
    expectAtEnd("</VTKFile>");
    expectAtEnd("</AppendedData>");
    layout.hasAppended = true;
    layout.appendedBase64 = encoding == "base64";
    layout.appendedStart = marker + 1;
    // The appended view leaves out the '_' marker, the closing tags and the blanks before them.
    layout.appended = bytes.substr(marker + 1, end - marker - 1);
}
} // namespace

ParticleData readVtu(std::string_view bytes, const std::string& source)
{
    ParticleData data;
    Layout layout;
    XmlScanner scan(bytes, source);
    XmlScanner::Token token = scan.next();
    while (token.kind == XmlScanner::Kind::text)
        token = scan.next();
    // The first element must be VTKFile.
    if (token.kind != XmlScanner::Kind::start || token.element.name != "VTKFile")
        fail(source, lineAt(scan.line()), "not a VTK XML file (expected <VTKFile>)");
    const Element root = token.element;
    const std::string here = lineAt(root.line);
    if (attribute(root, "type") != "UnstructuredGrid")
        fail(source, here, "VTK XML file of type " + quoted(attribute(root, "type")) + " (expected UnstructuredGrid)");
    // Without a byte_order attribute the data is read as little-endian; any value other than
    // "BigEndian" also means little-endian.
    layout.order = attribute(root, "byte_order", "LittleEndian") == "BigEndian" ? ByteOrder::big : ByteOrder::little;
    const std::string headerType = attribute(root, "header_type", "UInt32");
    if (headerType != "UInt32" && headerType != "UInt64")
        fail(source, here, "unsupported header_type " + quoted(headerType));
    layout.headerSize = headerType == "UInt64" ? 8 : 4;
    const std::string compressor = attribute(root, "compressor");
    if (!compressor.empty() && compressor != "vtkZLibDataCompressor")
        fail(source, here, "unsupported compressor " + quoted(compressor) + " (only zlib)");
    // Any supported compressor value means every binary array is stored in zlib blocks.
    layout.compressed = !compressor.empty();

    // The scan: every DataArray with its section and own text, the first
    // Piece's point count.
    std::vector<std::size_t> pieceCounts; // NumberOfPoints of every Piece
    std::vector<ArrayRecord> arrays;
    // A self-closing root has no children, so this loop is skipped and the later check finds no
    // Piece.
    while (!root.selfClosing)
    {
        token = scan.next();
        // finished means the XML ended with every element closed and there was no AppendedData.
        if (token.kind == XmlScanner::Kind::finished)
            break;
        if (token.kind != XmlScanner::Kind::start)
            continue;
        const Element& element = token.element;
        if (element.name == "AppendedData")
        {
            findAppendedData(bytes, scan, element, layout, source);
            // Scanning stops here, because the appended bytes after this tag may hold anything,
            // including '<'.
            break;
        }
        if (element.name == "Piece")
        {
            const auto count = parseNumber<unsigned long long>(attribute(element, "NumberOfPoints"));
            if (!count)
                fail(source, lineAt(element.line), "Piece has no valid NumberOfPoints");
            // Refuses counts above 100 points per file byte before any positions are sized;
            // compressed data can hold many points in few bytes, so the limit is loose.
            if (*count > bytes.size() * 100)
                fail(source, lineAt(element.line),
                     "NumberOfPoints " + std::to_string(*count) + " is more than the file can hold");
            // The index in pieceCounts is the piece's position in the document.
            pieceCounts.push_back(static_cast<std::size_t>(*count));
            continue;
        }
        if (element.name != "DataArray")
            continue;
        const std::vector<Element>& open = scan.openElements();
        ArrayRecord array;
        array.element = element;
        // The open stack holds the DataArray itself unless it closed at once.
        const std::size_t parent = open.size() - (element.selfClosing ? 1 : 2);
        // Against a stack that is too short, the size_t subtraction wraps to a huge index; this
        // check then gives an empty section.
        array.section = open.empty() || parent >= open.size() ? "" : open[parent].name;
        // A Piece's count is pushed when its start tag is seen, so the latest count belongs to the
        // enclosing Piece.
        if (std::any_of(open.begin(), open.end(), [](const Element& e) { return e.name == "Piece"; }))
            array.piece = pieceCounts.size() - 1;
        const std::string name = attribute(element, "Name");
        array.where = lineAt(element.line) + ", " + (array.section == "Points" ? "Points" : array.section + " " + quoted(name));
        if (!element.selfClosing)
        {
            // Its own text only: child elements (InformationKey and their
            // values) are read past, not taken as data.
            const std::size_t depth = open.size();
            while (true)
            {
                token = scan.next();
                // The loop ends when the DataArray's end tag drops the stack below depth. The
                // scanner fails on a crossed end tag or on the end of the data, so the loop cannot
                // run forever.
                if (token.kind == XmlScanner::Kind::text && scan.openElements().size() == depth)
                    array.text.append(token.text).push_back(' ');
                else if (token.kind == XmlScanner::Kind::end && scan.openElements().size() < depth)
                    break;
                else if (token.kind == XmlScanner::Kind::start && token.element.name == "AppendedData")
                    fail(source, lineAt(token.element.line), "AppendedData inside a DataArray");
            }
        }
        arrays.push_back(std::move(array));
    }
    if (pieceCounts.empty())
        fail(source, "", "no Piece with NumberOfPoints");

    // The particles are the points of every Piece, in order.
    const VtuFile file(source, layout);
    // Pieces are read in document order, and each piece's coordinates are appended after those of
    // the previous ones.
    for (std::size_t piece = 0; piece < pieceCounts.size(); ++piece)
    {
        const std::size_t pointCount = pieceCounts[piece];
        // Takes the first Points array that belongs to this piece.
        const auto points = std::find_if(arrays.begin(), arrays.end(), [&](const ArrayRecord& array) {
            return array.section == "Points" && array.piece == piece;
        });
        if (points == arrays.end())
            fail(source, "", "Piece " + std::to_string(piece + 1) + " has no Points DataArray");
        const std::string type = attribute(points->element, "type");
        const std::string format = arrayFormat(*points);
        // A missing component count reads as "1" and an unparsable one as 0; both fail.
        if (parseNumber<int>(attribute(points->element, "NumberOfComponents", "1")).value_or(0) != 3)
            fail(source, points->where, "points need NumberOfComponents=\"3\"");
        if (type != "Float32" && type != "Float64")
            fail(source, points->where, "points must be Float32 or Float64, found " + quoted(type));
        // The format string describes the first piece only.
        if (piece == 0)
        {
            data.format = "VTK XML unstructured grid, " + type + ", " + format;
            if (layout.compressed && format != "ascii")
                data.format += ", zlib";
        }
        // Three coordinates per point, so 100 points need 300 values.
        const std::size_t values = pointCount * 3;
        // The index where this piece's coordinates begin in the positions.
        const std::size_t first = data.positions.size();
        if (format == "ascii")
        {
            const auto words = splitWords(points->text, " \t\r\n");
            if (words.size() != values)
                fail(source, points->where,
                     "expected " + std::to_string(values) + " coordinates for " + std::to_string(pointCount) +
                         " points, found " + std::to_string(words.size()));
            data.positions.resize(first + values);
            for (std::size_t i = 0; i < values; ++i)
            {
                const auto value = parseNumber<double>(words[i]);
                if (!value)
                    fail(source, points->where, "coordinate " + std::to_string(i) + " is not a number: " + quoted(words[i]));
                data.positions[first + i] = narrowToFloat(*value);
            }
            continue;
        }
        std::string compact;
        const BinaryBlock found = file.block(*points, compact);
        const std::size_t size = typeSize(type);
        // The byte count is checked against the size words before anything is inflated; for
        // example, 100 Float32 points need 1200 bytes.
        if (found.dataSize != values * size)
            fail(source, points->where,
                 "binary points hold " + std::to_string(found.dataSize) + " bytes, expected " +
                     std::to_string(values * size) + " for " + std::to_string(pointCount) + " points");
        const std::string raw = unpackBlock(found, format == "binary" || layout.appendedBase64, layout, source);
        data.positions.resize(first + values);
        for (std::size_t i = 0; i < values; ++i)
            data.positions[first + i] = size == 4 ? loadScalar<float>(raw.data() + 4 * i, layout.order)
                                                  : narrowToFloat(loadScalar<double>(raw.data() + 8 * i, layout.order));
    }

    // Every appended array must lie inside the appended data, whatever
    // section it belongs to: a file cut after the points ends here. Point
    // attributes must hold a value for every point.
    for (const ArrayRecord& array : arrays)
    {
        // A final pass over every array, of any section, after the points are read.
        const std::string name = attribute(array.element, "Name");
        const auto components = parseNumber<int>(attribute(array.element, "NumberOfComponents", "1"));
        // Measuring an appended array checks that it fits inside the appended data, even when its
        // values are never used.
        if (arrayFormat(array) == "appended")
        {
            std::string unused;
            file.block(array, unused);
        }
        if (array.section == "PointData" && array.piece)
        {
            // Attributes are listed once, from the first piece; the later pieces' arrays are only
            // checked.
            if (*array.piece == 0)
                data.attributes.push_back({name, components.value_or(1), attribute(array.element, "type")});
            const std::size_t pointCount = pieceCounts[*array.piece];
            const std::size_t size = typeSize(attribute(array.element, "type"));
            // Points times components, with at least 1 component: 100 points with
            // NumberOfComponents="3" expect 300 values.
            const std::uint64_t expected = pointCount * static_cast<std::uint64_t>(std::max(components.value_or(1), 1));
            // An array with an unknown type is not counted and is taken to match.
            const std::uint64_t found = size == 0 ? expected : file.valueCount(array);
            if (found != expected)
                fail(source, array.where,
                     "holds " + std::to_string(found) + " values, expected " + std::to_string(expected) + " for " +
                         std::to_string(pointCount) + " points");
        }
        else if (array.section == "FieldData" && isRadiusName(name))
        {
            // Radius arrays are decoded in full, but only a single value is used as the radius.
            const std::vector<double> stated = file.values(array);
            if (stated.size() == 1 && statedRadius(stated[0]))
                data.radius = statedRadius(stated[0]);
        }
    }
    // The positions hold every piece's points in order; attributes come from the first piece only.
    return data;
}

} // namespace kyformats
