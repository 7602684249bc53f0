// Reader for VTK XML unstructured grids (.vtu). The points are the Points
// DataArray of the first Piece, stored inline as ASCII or base64 binary, or in
// the AppendedData section as raw or base64 bytes, each binary form optionally
// zlib-compressed in blocks. Only the XML before AppendedData is scanned as
// text: raw appended bytes may contain anything, including '<'.

#include "formats/Bytes.h"
#include "formats/Compression.h"
#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

#include <map>

namespace kyformats
{
namespace
{
struct Tag
{
    std::string name;     // "DataArray", "/Points", ...
    std::map<std::string, std::string> attributes;
    bool selfClosing = false;
    std::size_t end = 0;  // offset after '>'
};

std::size_t lineOf(std::string_view bytes, std::size_t offset)
{
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset && i < bytes.size(); ++i)
        line += bytes[i] == '\n';
    return line;
}

// The next element tag at or after offset; comments, declarations and
// processing instructions are skipped.
std::optional<Tag> nextTag(std::string_view xml, std::size_t& offset, const std::string& source)
{
    while (true)
    {
        const std::size_t open = xml.find('<', offset);
        if (open == std::string_view::npos)
            return std::nullopt;
        if (xml.compare(open, 4, "<!--") == 0)
        {
            const std::size_t close = xml.find("-->", open);
            if (close == std::string_view::npos)
                fail(source, lineAt(lineOf(xml, open)), "unterminated comment");
            offset = close + 3;
            continue;
        }
        const std::size_t close = xml.find('>', open);
        if (close == std::string_view::npos)
            fail(source, lineAt(lineOf(xml, open)), "unterminated tag");
        offset = close + 1;
        if (xml[open + 1] == '?' || xml[open + 1] == '!')
            continue;
        Tag tag;
        tag.end = close + 1;
        std::string_view body = xml.substr(open + 1, close - open - 1);
        if (!body.empty() && body.back() == '/')
        {
            tag.selfClosing = true;
            body.remove_suffix(1);
        }
        std::size_t i = body.find_first_of(" \t\r\n");
        tag.name = std::string(body.substr(0, i));
        while (i != std::string_view::npos && i < body.size())
        {
            const std::size_t nameStart = body.find_first_not_of(" \t\r\n", i);
            if (nameStart == std::string_view::npos)
                break;
            const std::size_t equals = body.find('=', nameStart);
            if (equals == std::string_view::npos)
                fail(source, lineAt(lineOf(xml, open)), "malformed attribute in <" + tag.name + ">");
            const std::size_t quote = body.find_first_of("\"'", equals);
            const std::size_t quoteEnd = quote == std::string_view::npos ? quote : body.find(body[quote], quote + 1);
            if (quoteEnd == std::string_view::npos)
                fail(source, lineAt(lineOf(xml, open)), "unterminated attribute value in <" + tag.name + ">");
            std::string name(body.substr(nameStart, equals - nameStart));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            tag.attributes[name] = std::string(body.substr(quote + 1, quoteEnd - quote - 1));
            i = quoteEnd + 1;
        }
        return tag;
    }
}

std::string attribute(const Tag& tag, const std::string& name, const std::string& fallback = "")
{
    const auto found = tag.attributes.find(name);
    return found == tag.attributes.end() ? fallback : found->second;
}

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
    out.reserve(text.size() / 4 * 3);
    unsigned buffer = 0;
    int bits = 0;
    bool padding = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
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
std::size_t base64Length(std::size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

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

struct Layout
{
    ByteOrder order = ByteOrder::little;
    std::size_t headerSize = 4; // UInt32 or UInt64 size words
    bool compressed = false;
    bool appendedBase64 = false;
    std::string_view appended; // bytes after the '_' marker
    std::size_t appendedStart = 0;
};

std::uint64_t headerWord(std::string_view bytes, std::size_t index, const Layout& layout)
{
    const char* at = bytes.data() + index * layout.headerSize;
    return layout.headerSize == 8 ? loadScalar<std::uint64_t>(at, layout.order)
                                  : loadScalar<std::uint32_t>(at, layout.order);
}

// Uncompressed binary: one size word, then the data.
std::string unpackPlain(std::string_view block, const Layout& layout, const std::string& source, const std::string& where)
{
    if (block.size() < layout.headerSize)
        fail(source, where, "binary data ends before its size header");
    const std::uint64_t size = headerWord(block, 0, layout);
    if (size > block.size() - layout.headerSize)
        fail(source, where,
             "binary data announces " + std::to_string(size) + " bytes but holds " +
                 std::to_string(block.size() - layout.headerSize));
    return std::string(block.substr(layout.headerSize, static_cast<std::size_t>(size)));
}

// Compressed binary: [blocks, block size, last block size, compressed sizes...]
// then the zlib blocks. headerBytes and body are separate so that base64 data,
// which encodes the two parts apart, can hand them in decoded.
std::string unpackCompressed(std::string_view header, std::string_view body, const Layout& layout,
                             const std::string& source, const std::string& where)
{
    if (header.size() < 3 * layout.headerSize)
        fail(source, where, "compressed data ends before its header");
    const std::uint64_t blocks = headerWord(header, 0, layout);
    const std::uint64_t blockSize = headerWord(header, 1, layout);
    const std::uint64_t lastSize = headerWord(header, 2, layout);
    if (blocks > header.size() || header.size() < (3 + blocks) * layout.headerSize)
        fail(source, where, "compressed data ends inside its block table");
    std::string out;
    std::size_t offset = 0;
    for (std::uint64_t b = 0; b < blocks; ++b)
    {
        const std::uint64_t compressedSize = headerWord(header, 3 + b, layout);
        const std::uint64_t expected = (b + 1 == blocks && lastSize != 0) ? lastSize : blockSize;
        if (compressedSize > body.size() - offset)
            fail(source, where,
                 "compressed block " + std::to_string(b) + " of " + std::to_string(blocks) + " needs " +
                     std::to_string(compressedSize) + " bytes, " + std::to_string(body.size() - offset) + " left");
        // zlib cannot expand data by more than about 1032 times.
        if (expected > compressedSize * 1032 + 64)
            fail(source, where,
                 "compressed block " + std::to_string(b) + " claims to inflate " + std::to_string(compressedSize) +
                     " bytes into " + std::to_string(expected));
        out += inflateZlib(body.substr(offset, static_cast<std::size_t>(compressedSize)),
                           static_cast<std::size_t>(expected), source,
                           where + ", block " + std::to_string(b));
        offset += static_cast<std::size_t>(compressedSize);
    }
    return out;
}

std::size_t compressedHeaderSize(std::string_view firstWords, const Layout& layout, const std::string& source,
                                 const std::string& where)
{
    if (firstWords.size() < 3 * layout.headerSize)
        fail(source, where, "compressed data ends before its header");
    const std::uint64_t blocks = headerWord(firstWords, 0, layout);
    if (blocks > (std::uint64_t{1} << 32))
        fail(source, where, "compressed data announces " + std::to_string(blocks) + " blocks");
    return static_cast<std::size_t>((3 + blocks) * layout.headerSize);
}

// The decoded bytes of a binary or appended DataArray.
std::string arrayBytes(const Tag& array, std::string_view inlineText, const Layout& layout, const std::string& source,
                       const std::string& where)
{
    const std::string format = attribute(array, "format", "ascii");
    if (format == "binary")
    {
        if (!layout.compressed)
            return unpackPlain(decodeBase64(inlineText, source, where), layout, source, where);
        std::string_view text = inlineText;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
            text.remove_prefix(1);
        const std::string firstWords = decodeBase64(text.substr(0, base64Length(3 * layout.headerSize)), source, where);
        const std::size_t headerSize = compressedHeaderSize(firstWords, layout, source, where);
        const std::size_t headerChars = base64Length(headerSize);
        if (headerChars > text.size())
            fail(source, where, "compressed data ends inside its block table");
        return unpackCompressed(decodeBase64(text.substr(0, headerChars), source, where),
                                decodeBase64(text.substr(headerChars), source, where), layout, source, where);
    }
    if (format != "appended")
        fail(source, where, "unknown DataArray format " + quoted(format));
    if (layout.appendedStart == 0)
        fail(source, where, "array is appended but the file has no AppendedData section");
    const auto offsetValue = parseNumber<unsigned long long>(attribute(array, "offset"));
    if (!offsetValue || *offsetValue > layout.appended.size())
        fail(source, where, "appended offset " + quoted(attribute(array, "offset")) + " lies outside the appended data");
    const std::string_view rest = layout.appended.substr(static_cast<std::size_t>(*offsetValue));
    const std::string whereBytes = where + ", " + byteAt(layout.appendedStart + static_cast<std::size_t>(*offsetValue));
    if (layout.appendedBase64)
    {
        if (!layout.compressed)
        {
            // The size word tells how much base64 text belongs to this array.
            const std::string sizeWord = decodeBase64(rest.substr(0, base64Length(layout.headerSize)), source, whereBytes);
            if (sizeWord.size() < layout.headerSize)
                fail(source, whereBytes, "appended data ends before its size header");
            const std::uint64_t size = headerWord(sizeWord, 0, layout);
            if (size > rest.size())
                fail(source, whereBytes, "appended array announces " + std::to_string(size) + " bytes, more than the file holds");
            return unpackPlain(decodeBase64(rest.substr(0, base64Length(layout.headerSize + static_cast<std::size_t>(size))),
                                            source, whereBytes),
                               layout, source, whereBytes);
        }
        const std::string firstWords = decodeBase64(rest.substr(0, base64Length(3 * layout.headerSize)), source, whereBytes);
        const std::size_t headerSize = compressedHeaderSize(firstWords, layout, source, whereBytes);
        const std::size_t headerChars = base64Length(headerSize);
        if (headerChars > rest.size())
            fail(source, whereBytes, "compressed data ends inside its block table");
        const std::string header = decodeBase64(rest.substr(0, headerChars), source, whereBytes);
        if (header.size() < headerSize)
            fail(source, whereBytes, "compressed data ends inside its block table");
        std::uint64_t total = 0;
        for (std::size_t b = 3; (b + 1) * layout.headerSize <= header.size() && total <= rest.size(); ++b)
            total += std::min<std::uint64_t>(headerWord(header, b, layout), rest.size() + 1);
        if (total > rest.size())
            fail(source, whereBytes, "compressed blocks announce more bytes than the file holds");
        const std::string body = decodeBase64(
            rest.substr(headerChars, std::min<std::size_t>(rest.size() - headerChars, base64Length(static_cast<std::size_t>(total)))),
            source, whereBytes);
        return unpackCompressed(header, body, layout, source, whereBytes);
    }
    if (!layout.compressed)
        return unpackPlain(rest, layout, source, whereBytes);
    const std::size_t headerSize = compressedHeaderSize(rest, layout, source, whereBytes);
    if (headerSize > rest.size())
        fail(source, whereBytes, "compressed data ends inside its block table");
    return unpackCompressed(rest.substr(0, headerSize), rest.substr(headerSize), layout, source, whereBytes);
}
} // namespace

ParticleData readVtu(std::string_view bytes, const std::string& source)
{
    ParticleData data;
    Layout layout;
    std::string_view xml = bytes;
    const std::size_t appendedTag = bytes.find("<AppendedData");
    if (appendedTag != std::string_view::npos)
    {
        xml = bytes.substr(0, appendedTag);
        const std::size_t tagEnd = bytes.find('>', appendedTag);
        const std::size_t marker = tagEnd == std::string_view::npos ? tagEnd : bytes.find('_', tagEnd);
        if (marker == std::string_view::npos)
            fail(source, lineAt(lineOf(bytes, appendedTag)), "AppendedData has no '_' marker before its data");
        std::size_t offset = appendedTag;
        const auto tag = nextTag(bytes, offset, source);
        const std::string encoding = tag ? attribute(*tag, "encoding", "raw") : "raw";
        if (encoding != "raw" && encoding != "base64")
            fail(source, lineAt(lineOf(bytes, appendedTag)), "unknown AppendedData encoding " + quoted(encoding));
        layout.appendedBase64 = encoding == "base64";
        layout.appendedStart = marker + 1;
        layout.appended = bytes.substr(marker + 1);
    }

    std::size_t offset = 0;
    std::optional<Tag> tag = nextTag(xml, offset, source);
    if (!tag || tag->name != "VTKFile")
        fail(source, lineAt(1), "not a VTK XML file (expected <VTKFile>)");
    if (attribute(*tag, "type") != "UnstructuredGrid")
        fail(source, lineAt(lineOf(xml, offset)),
             "VTK XML file of type " + quoted(attribute(*tag, "type")) + " (expected UnstructuredGrid)");
    layout.order = attribute(*tag, "byte_order", "LittleEndian") == "BigEndian" ? ByteOrder::big : ByteOrder::little;
    const std::string headerType = attribute(*tag, "header_type", "UInt32");
    if (headerType != "UInt32" && headerType != "UInt64")
        fail(source, lineAt(lineOf(xml, offset)), "unsupported header_type " + quoted(headerType));
    layout.headerSize = headerType == "UInt64" ? 8 : 4;
    const std::string compressor = attribute(*tag, "compressor");
    if (!compressor.empty() && compressor != "vtkZLibDataCompressor")
        fail(source, lineAt(lineOf(xml, offset)), "unsupported compressor " + quoted(compressor) + " (only zlib)");
    layout.compressed = !compressor.empty();

    std::optional<std::size_t> pointCount;
    std::string section;
    bool havePoints = false;
    while ((tag = nextTag(xml, offset, source)))
    {
        if (tag->name == "Piece")
        {
            if (pointCount)
                break; // only the first piece
            const auto count = parseNumber<unsigned long long>(attribute(*tag, "NumberOfPoints"));
            if (!count)
                fail(source, lineAt(lineOf(xml, offset)), "Piece has no valid NumberOfPoints");
            if (*count > bytes.size() * 100)
                fail(source, lineAt(lineOf(xml, offset)),
                     "NumberOfPoints " + std::to_string(*count) + " is more than the file can hold");
            pointCount = static_cast<std::size_t>(*count);
        }
        else if (tag->name == "Points" || tag->name == "PointData" || tag->name == "FieldData")
            section = tag->selfClosing ? "" : tag->name;
        else if (!tag->name.empty() && tag->name[0] == '/' && tag->name.substr(1) == section)
            section.clear();
        else if (tag->name == "DataArray")
        {
            const std::string name = attribute(*tag, "Name");
            const std::string type = attribute(*tag, "type");
            const auto components = parseNumber<int>(attribute(*tag, "NumberOfComponents", "1"));
            const std::size_t line = lineOf(xml, tag->end);
            std::string_view inlineText;
            if (!tag->selfClosing)
            {
                const std::size_t close = xml.find("</DataArray", tag->end);
                if (close == std::string_view::npos)
                    fail(source, lineAt(line), "DataArray " + quoted(name) + " is not closed");
                inlineText = xml.substr(tag->end, close - tag->end);
                offset = close;
            }
            if (section == "PointData")
                data.attributes.push_back({name, components.value_or(1), type});
            if (section != "Points" || havePoints)
                continue;
            havePoints = true;
            if (!pointCount)
                fail(source, lineAt(line), "Points come before any Piece");
            const std::string where = lineAt(line) + ", Points";
            if (components.value_or(0) != 3)
                fail(source, where, "points need NumberOfComponents=\"3\"");
            if (type != "Float32" && type != "Float64")
                fail(source, where, "points must be Float32 or Float64, found " + quoted(type));
            data.format = "VTK XML unstructured grid, " + type + ", " + attribute(*tag, "format", "ascii");
            if (layout.compressed && attribute(*tag, "format", "ascii") != "ascii")
                data.format += ", zlib";
            const std::size_t values = *pointCount * 3;
            if (attribute(*tag, "format", "ascii") == "ascii")
            {
                const auto words = splitWords(inlineText, " \t\r\n");
                if (words.size() != values)
                    fail(source, where,
                         "expected " + std::to_string(values) + " coordinates for " + std::to_string(*pointCount) +
                             " points, found " + std::to_string(words.size()));
                data.positions.resize(values);
                for (std::size_t i = 0; i < values; ++i)
                {
                    const auto value = parseNumber<double>(words[i]);
                    if (!value)
                        fail(source, where, "coordinate " + std::to_string(i) + " is not a number: " + quoted(words[i]));
                    data.positions[i] = static_cast<float>(*value);
                }
                continue;
            }
            const std::string raw = arrayBytes(*tag, inlineText, layout, source, where);
            const std::size_t size = typeSize(type);
            if (raw.size() != values * size)
                fail(source, where,
                     "binary points hold " + std::to_string(raw.size()) + " bytes, expected " +
                         std::to_string(values * size) + " for " + std::to_string(*pointCount) + " points");
            data.positions.resize(values);
            for (std::size_t i = 0; i < values; ++i)
                data.positions[i] = size == 4 ? loadScalar<float>(raw.data() + 4 * i, layout.order)
                                              : static_cast<float>(loadScalar<double>(raw.data() + 8 * i, layout.order));
        }
    }
    if (!pointCount)
        fail(source, "", "no Piece with NumberOfPoints");
    if (!havePoints)
        fail(source, "", "no Points DataArray");
    return data;
}

} // namespace kyformats
