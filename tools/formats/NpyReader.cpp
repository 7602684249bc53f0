// Reader for NumPy arrays (.npy, format versions 1 to 3): float32 or float64
// of shape (N, 3) in either byte order, C or Fortran order. The header is a
// Python dict literal; only the three keys it always has are read.

#include "formats/Bytes.h"
#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

namespace kyformats
{
namespace
{
// The text of a dict value: for 'key': value, what follows the colon up to
// the next top-level comma or the closing brace.
std::optional<std::string_view> dictValue(std::string_view dict, std::string_view key)
{
    // Keys may be quoted with single or double quotes; single quotes are tried first.
    for (const char quote : {'\'', '"'})
    {
        const std::string pattern = std::string(1, quote) + std::string(key) + std::string(1, quote);
        const std::size_t at = dict.find(pattern);
        if (at == std::string_view::npos)
            continue;
        std::size_t i = dict.find(':', at + pattern.size());
        if (i == std::string_view::npos)
            return std::nullopt;
        ++i;
        while (i < dict.size() && dict[i] == ' ')
            ++i;
        // Brackets are counted so that the comma inside a value such as (100, 3) does not end it.
        // In {'descr': '<f4', 'fortran_order': False, 'shape': (100, 3), } the value of shape is
        // "(100, 3)".
        int depth = 0;
        std::size_t end = i;
        for (; end < dict.size(); ++end)
        {
            const char c = dict[end];
            if (c == '(' || c == '[')
                ++depth;
            else if (c == ')' || c == ']')
                --depth;
            else if ((c == ',' || c == '}') && depth == 0)
                break;
        }
        // The value stops before the comma or brace, and trailing spaces are trimmed.
        std::string_view value = dict.substr(i, end - i);
        while (!value.empty() && value.back() == ' ')
            value.remove_suffix(1);
        return value;
    }
    return std::nullopt;
}
} // namespace

ParticleData readNpy(std::string_view bytes, const std::string& source)
{
    ByteCursor cursor(bytes, source, ByteOrder::little);
    // take throws first if fewer than six bytes exist.
    if (cursor.take(6, "the magic \"\\x93NUMPY\"") != std::string_view("\x93NUMPY", 6))
        fail(source, byteAt(0), "not a NumPy file (expected \"\\x93NUMPY\")");
    const std::uint8_t major = cursor.read<std::uint8_t>("the format version");
    // The minor version is read only to move past it.
    cursor.read<std::uint8_t>("the format version");
    if (major < 1 || major > 3)
        fail(source, byteAt(6), "NumPy format version " + std::to_string(major) + " is not supported");
    // Version 1 stores the header length in two bytes; versions 2 and 3 use four, little-endian
    // like the rest of the preamble.
    const std::size_t headerLength =
        major == 1 ? cursor.read<std::uint16_t>("the header length") : cursor.read<std::uint32_t>("the header length");
    const std::string_view dict = cursor.take(headerLength, "the header");
    // Errors in the header point at its first byte.
    const std::string where = byteAt(cursor.position() - headerLength);

    const auto descr = dictValue(dict, "descr");
    const auto fortran = dictValue(dict, "fortran_order");
    const auto shape = dictValue(dict, "shape");
    if (!descr || !fortran || !shape)
        fail(source, where, "header lacks descr, fortran_order or shape");
    std::string type(*descr);
    // Strips the quotes: "'<f4'" becomes "<f4".
    if (type.size() >= 2 && (type.front() == '\'' || type.front() == '"'))
        type = type.substr(1, type.size() - 2);
    ByteOrder order = ByteOrder::little;
    // ">f8" reads big-endian as "f8". The prefixes '<', '=' and '|' all read as little-endian.
    if (!type.empty() && (type[0] == '<' || type[0] == '>' || type[0] == '=' || type[0] == '|'))
    {
        order = type[0] == '>' ? ByteOrder::big : ByteOrder::little;
        type = type.substr(1);
    }
    if (type != "f4" && type != "f8")
        fail(source, where, "array type " + quoted(*descr) + " is not float32 or float64");
    const std::size_t size = type == "f4" ? 4 : 8;
    // Any text other than True, such as False, means C (row-major) order.
    const bool columnMajor = *fortran == "True";

    // shape: (N, 3)
    std::string_view dims = *shape;
    if (dims.size() < 2 || dims.front() != '(' || dims.back() != ')')
        fail(source, where, "malformed shape " + quoted(*shape));
    // Splitting on spaces and commas turns "(100, 3)" into "100" and "3"; "(100,)" gives one part
    // and is rejected.
    const auto parts = splitWords(dims.substr(1, dims.size() - 2), " ,");
    const auto rows = parts.size() == 2 ? parseNumber<unsigned long long>(parts[0]) : std::nullopt;
    const auto columns = parts.size() == 2 ? parseNumber<unsigned long long>(parts[1]) : std::nullopt;
    if (!rows || !columns || *columns != 3)
        fail(source, where, "shape " + quoted(*shape) + " is not (N, 3)");

    ParticleData data;
    data.format = std::string("NumPy, ") + (size == 4 ? "float32" : "float64") + (columnMajor ? ", Fortran order" : "");
    const std::size_t count = static_cast<std::size_t>(*rows);
    // Comparing against remaining / (3 * size) cannot overflow, unlike count * 3 * size. Ten
    // float32 rows need 120 bytes.
    if (count > cursor.remaining() / (3 * size))
        fail(source, byteAt(cursor.position()),
             "file ends early: shape (" + std::to_string(count) + ", 3) needs " + std::to_string(count * 3 * size) +
                 " bytes of data, " + std::to_string(cursor.remaining()) + " left");
    const std::string_view raw = cursor.take(count * 3 * size, "the array");
    // Bytes left after the data mean the shape understates the array.
    if (cursor.remaining() != 0)
        fail(source, byteAt(cursor.position()),
             std::to_string(cursor.remaining()) + " bytes after the array of shape (" + std::to_string(count) +
                 ", 3): the shape and the data disagree");
    data.positions.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t a = 0; a < 3; ++a)
        {
            // In C order the element (i, a) sits at 3i + a; in Fortran order each column is
            // contiguous. With count 4, particle 1's y is element 4 in C order and 5 in Fortran.
            const std::size_t index = columnMajor ? a * count + i : 3 * i + a;
            const char* at = raw.data() + index * size;
            data.positions[3 * i + a] =
                size == 4 ? loadScalar<float>(at, order) : narrowToFloat(loadScalar<double>(at, order));
        }
    return data;
}

} // namespace kyformats
