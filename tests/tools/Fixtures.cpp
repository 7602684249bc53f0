/*
 * Generates small particle files of every supported format in memory, all from the one list of
 * twelve coordinates that points() returns, so each reader's result can be compared with the same
 * four points. Binary numbers go through append, which copies a value's bytes and reverses them on
 * request, and text numbers go through number, which prints enough digits to read back the same
 * float. The compression and base64 helpers wrap zlib's deflate and the standard alphabet, and the
 * format builders use them too. freshFolder hands out scratch folders and records them in a static
 * list whose destructor removes them when the program ends.
 */
#include "Fixtures.h"

#include "formats/FilePaths.h"
#include "formats/ParticleData.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace fixtures
{
namespace
{
// Copies the value's bytes as they lie in memory and, when bigEndian is set, reverses them. Only
// the first half of the indices is swapped, so a one-byte type is left alone. On a little-endian
// host the int32 1 is appended as 01 00 00 00, or as 00 00 00 01 with bigEndian.
template <typename T>
void append(std::string& out, T value, bool bigEndian)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (bigEndian)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    out.append(bytes, sizeof(T));
}

// %.9g prints up to nine significant digits, enough for any float to read back unchanged, and
// drops trailing zeros: -1.25f gives "-1.25", 2.0f gives "2" and 0.0625f gives "0.0625".
std::string number(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The twelve coordinates in point order (x, y, z of each point), as floats or widened to doubles:
// 48 bytes, or 96 with doubles.
std::string coordinateBytes(bool doubles, bool bigEndian)
{
    std::string out;
    for (float v : points())
        doubles ? append<double>(out, v, bigEndian) : append<float>(out, v, bigEndian);
    return out;
}

// Compresses the whole input in one deflate call. windowBits 15 asks zlib for its own wrapper and
// 15 + 16 for a gzip wrapper, so the two public helpers below differ only in that number.
std::string deflateWith(const std::string& bytes, int windowBits)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // The buffer starts at deflateBound plus spare room so that the single Z_FINISH call has space
    // for the whole stream; it is then cut to total_out.
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}
} // namespace

// A function-local static, built on first use and shared by every builder. Across the four points
// x runs from -2.5 to 3, y from -1.25 to 4.5 and z from -3.25 to 2, the bounds the info test
// expects. Every value is a sum of powers of two, so float and double hold it exactly.
const std::vector<float>& points()
{
    static const std::vector<float> values = {0.5f, -1.25f, 2.0f,   3.0f,    0.125f, -0.75f,
                                              -2.5f, 1.0f,  0.0f,   0.0625f, 4.5f,   -3.25f};
    return values;
}

// 15 + 16 selects the gzip wrapper and 15 the zlib one; both use the largest window.
std::string gzipped(const std::string& bytes) { return deflateWith(bytes, 15 + 16); }
std::string zlibCompressed(const std::string& bytes) { return deflateWith(bytes, 15); }

// Standard base64: each three input bytes are packed high byte first into a 24-bit value and split
// into four 6-bit indices. A short last group is filled with zero bytes, and its missing
// characters become '='. For example, the two bytes "ab" give the triple 0x616200, the indices 24,
// 22 and 8, and the text "YWI=".
std::string base64(const std::string& bytes)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3)
    {
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const unsigned b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        const unsigned triple = (b0 << 16) | (b1 << 8) | b2;
        out += table[(triple >> 18) & 63];
        out += table[(triple >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(triple >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[triple & 63] : '=';
    }
    return out;
}

// A legacy VTK file of four points followed by one vertex cell per point, a density of 1000 per
// point and a field array particle_radius of 0.03125. Binary variants write big-endian values and
// put a newline after each binary block. For a binary unstructured grid of floats the text before
// the point bytes is 85 bytes long, which the truncation case in the kysurface tests relies on.
std::string vtkLegacy(bool binary, bool polydata, bool doubles)
{
    const std::size_t count = points().size() / 3;
    std::string out = "# vtk DataFile Version 3.0\ngenerated\n";
    out += binary ? "BINARY\n" : "ASCII\n";
    out += polydata ? "DATASET POLYDATA\n" : "DATASET UNSTRUCTURED_GRID\n";
    out += "POINTS " + std::to_string(count) + (doubles ? " double\n" : " float\n");
    if (binary)
        out += coordinateBytes(doubles, true) + "\n";
    else
        for (std::size_t i = 0; i < points().size(); ++i)
            out += number(points()[i]) + (i % 3 == 2 ? "\n" : " ");
    // Cells and point data after the points, so the attribute walk has work.
    const std::string cells = polydata ? "VERTICES" : "CELLS";
    // Each cell record holds its size (1) and one point index, so four cells take 2 x 4 = 8
    // integers: "CELLS 4 8".
    out += cells + " " + std::to_string(count) + " " + std::to_string(2 * count) + "\n";
    for (std::size_t i = 0; i < count; ++i)
    {
        if (binary)
        {
            append<std::int32_t>(out, 1, true);
            append<std::int32_t>(out, static_cast<std::int32_t>(i), true);
        }
        else
            out += "1 " + std::to_string(i) + "\n";
    }
    if (binary)
        out += "\n";
    out += "POINT_DATA " + std::to_string(count) + "\nSCALARS density float 1\nLOOKUP_TABLE default\n";
    for (std::size_t i = 0; i < count; ++i)
        binary ? append<float>(out, 1000.0f, true) : void(out += "1000\n");
    out += binary ? "\n" : "";
    // One field array with one component and one tuple.
    out += "FIELD FieldData 1\nparticle_radius 1 1 float\n";
    binary ? append<float>(out, 0.03125f, true) : void(out += "0.03125\n");
    return out;
}

// An XML VTK unstructured grid of the four points and a density array, in one of four encodings.
// The header lambda writes a size word as UInt32 or UInt64 in the chosen byte order. Uncompressed,
// an array is one size word followed by its bytes: four float densities give 4 + 16 = 20 bytes
// with UInt32 headers, or 28 characters in base64.
std::string vtu(const std::string& format, bool zlib, bool header64, bool doubles, bool bigEndian)
{
    const std::size_t count = points().size() / 3;
    const auto header = [&](std::uint64_t value) {
        std::string out;
        header64 ? append<std::uint64_t>(out, value, bigEndian) : append<std::uint32_t>(out, static_cast<std::uint32_t>(value), bigEndian);
        return out;
    };
    // One array's encoded bytes: for base64 forms the header and the
    // compressed data are encoded apart, as VTK writes them.
    const auto encode = [&](const std::string& data, bool inBase64) {
        if (!zlib)
        {
            const std::string block = header(data.size()) + data;
            return inBase64 ? base64(block) : block;
        }
        const std::string compressed = zlibCompressed(data);
        // The compression table holds, in order, the number of blocks (one), the uncompressed
        // block size, the size of the last block (the same, as there is only one) and the
        // compressed size.
        const std::string table = header(1) + header(data.size()) + header(data.size()) + header(compressed.size());
        return inBase64 ? base64(table) + base64(compressed) : table + compressed;
    };
    std::string densities;
    for (std::size_t i = 0; i < count; ++i)
        append<float>(densities, 1000.0f, bigEndian);
    const std::string type = doubles ? "Float64" : "Float32";
    std::string out = "<?xml version=\"1.0\"?>\n<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"";
    out += bigEndian ? "BigEndian" : "LittleEndian";
    out += std::string("\" header_type=\"") + (header64 ? "UInt64" : "UInt32") + "\"";
    if (zlib)
        out += " compressor=\"vtkZLibDataCompressor\"";
    out += ">\n  <UnstructuredGrid>\n    <Piece NumberOfPoints=\"" + std::to_string(count) + "\" NumberOfCells=\"0\">\n";
    // The ascii form writes the numbers as text. Its density list is fixed at four values,
    // matching the point count.
    if (format == "ascii")
    {
        out += "      <Points>\n        <DataArray type=\"" + type + "\" NumberOfComponents=\"3\" format=\"ascii\">\n";
        for (float v : points())
            out += " " + number(v);
        out += "\n        </DataArray>\n      </Points>\n";
        out += "      <PointData>\n        <DataArray type=\"Float32\" Name=\"density\" format=\"ascii\">1000 1000 1000 1000</DataArray>\n      </PointData>\n";
        return out + "    </Piece>\n  </UnstructuredGrid>\n</VTKFile>\n";
    }
    if (format == "binary")
    {
        out += "      <Points>\n        <DataArray type=\"" + type + "\" NumberOfComponents=\"3\" format=\"binary\">\n          " +
               encode(coordinateBytes(doubles, bigEndian), true) + "\n        </DataArray>\n      </Points>\n";
        out += "      <PointData>\n        <DataArray type=\"Float32\" Name=\"density\" format=\"binary\">" +
               encode(densities, true) + "</DataArray>\n      </PointData>\n";
        return out + "    </Piece>\n  </UnstructuredGrid>\n</VTKFile>\n";
    }
    // Appended: the density array comes first in the data, so the points sit
    // at a non-zero offset.
    const bool inBase64 = format == "appended-base64";
    const std::string first = encode(densities, inBase64);
    const std::string second = encode(coordinateBytes(doubles, bigEndian), inBase64);
    // The points' offset counts encoded bytes, base64 characters included. With raw, uncompressed
    // UInt32 data the density block is 20 bytes, so the points start at offset 20; in base64 they
    // start at 28.
    out += "      <Points>\n        <DataArray type=\"" + type + "\" NumberOfComponents=\"3\" format=\"appended\" offset=\"" +
           std::to_string(first.size()) + "\"/>\n      </Points>\n";
    out += "      <PointData>\n        <DataArray type=\"Float32\" Name=\"density\" format=\"appended\" offset=\"0\"/>\n      </PointData>\n";
    out += "    </Piece>\n  </UnstructuredGrid>\n  <AppendedData encoding=\"";
    out += inBase64 ? "base64" : "raw";
    // The underscore marks where the appended data starts, and offsets count from the byte after
    // it.
    return out + "\">\n   _" + first + second + "\n  </AppendedData>\n</VTKFile>\n";
}

// A PLY file whose vertex data is surrounded by properties the reader must step over. A camera
// element with a list comes first. Each vertex has a uchar before x and y and a list of shorts
// between y and z, and z is a double. The face element is declared empty. A binary vertex takes 1
// + 4 + 4 + 1 + 2 + 2 + 8 = 22 bytes, and its list holds two shorts while the ascii list holds
// one.
std::string ply(const std::string& format)
{
    const std::size_t count = points().size() / 3;
    std::string out = "ply\nformat " + format + " 1.0\ncomment generated\n";
    out += "element camera 1\nproperty float fov\nproperty list uchar int tags\n";
    out += "element vertex " + std::to_string(count) +
           "\nproperty uchar red\nproperty float x\nproperty float y\nproperty list uchar short rings\nproperty double z\n";
    out += "element face 0\nproperty list uchar int vertex_indices\nend_header\n";
    // Any format other than binary_big_endian is appended without swapping.
    const bool big = format == "binary_big_endian";
    if (format == "ascii")
    {
        // The camera row: fov 45, then a list of two ints, 7 and 9.
        out += "45 2 7 9\n";
        for (std::size_t i = 0; i < count; ++i)
            out += "200 " + number(points()[3 * i]) + " " + number(points()[3 * i + 1]) + " 1 5 " +
                   number(points()[3 * i + 2]) + "\n";
        return out;
    }
    append<float>(out, 45.0f, big);
    append<std::uint8_t>(out, 2, big);
    append<std::int32_t>(out, 7, big);
    append<std::int32_t>(out, 9, big);
    for (std::size_t i = 0; i < count; ++i)
    {
        append<std::uint8_t>(out, 200, big);
        append<float>(out, points()[3 * i], big);
        append<float>(out, points()[3 * i + 1], big);
        append<std::uint8_t>(out, 2, big);
        append<std::int16_t>(out, 5, big);
        append<std::int16_t>(out, 6, big);
        append<double>(out, points()[3 * i + 2], big);
    }
    return out;
}

// A gzipped or plain BGEO stream with every value big-endian: the magic text, nine int32 header
// values, the attribute definitions, one record per point and an optional detail attribute. The
// sixth header value counts the point attributes: 2 (id and v), or 3 with pscale. The ninth is 1
// when a detail float is asked for. Each definition is a uint16 name length, the name, a uint16
// size, an int32 type and the defaults.
std::string bgeo(bool gzip, const std::string& detailFloat, float detailValue, const std::vector<float>& pointScales)
{
    const std::size_t count = points().size() / 3;
    const bool scaled = !pointScales.empty();
    std::string out = "BgeoV";
    for (const std::int32_t value : {5, static_cast<std::int32_t>(count), 0, 0, 0, scaled ? 3 : 2, 0, 0,
                                     detailFloat.empty() ? 0 : 1})
        append<std::int32_t>(out, value, true);
    // A one-float attribute: size 1, type 0 and default 1.
    const auto defineFloat = [&](const std::string& name) {
        append<std::uint16_t>(out, static_cast<std::uint16_t>(name.size()), true);
        out += name;
        append<std::uint16_t>(out, 1, true);
        append<std::int32_t>(out, 0, true);
        append<float>(out, 1.0f, true);
    };
    // "id": one int, default 0; "v": a vector of three floats, default 0.
    append<std::uint16_t>(out, 2, true);
    out += "id";
    append<std::uint16_t>(out, 1, true);
    append<std::int32_t>(out, 1, true);
    append<std::int32_t>(out, 0, true);
    append<std::uint16_t>(out, 1, true);
    out += "v";
    append<std::uint16_t>(out, 3, true);
    append<std::int32_t>(out, 5, true);
    for (int k = 0; k < 3; ++k)
        append<float>(out, 0.0f, true);
    if (scaled)
        defineFloat("pscale");
    // Each point record holds its three coordinates, a fourth float of 1, the id (the point's
    // index), the three floats of v (all 0.5), and then pscale when present.
    for (std::size_t i = 0; i < count; ++i)
    {
        for (int a = 0; a < 3; ++a)
            append<float>(out, points()[3 * i + a], true);
        append<float>(out, 1.0f, true);
        append<std::int32_t>(out, static_cast<std::int32_t>(i), true);
        for (int k = 0; k < 3; ++k)
            append<float>(out, 0.5f, true);
        if (scaled)
            append<float>(out, pointScales[i % pointScales.size()], true);
    }
    if (!detailFloat.empty())
    {
        defineFloat(detailFloat);
        append<float>(out, detailValue, true);
    }
    // Two fixed closing bytes end the stream before the optional gzip wrapping.
    out += std::string("\x00\xff", 2);
    return gzip ? gzipped(out) : out;
}

// Text the reader must tolerate: a comment, an empty line, a tab as well as a space between
// columns, and CRLF line ends. The first point line is 0.5, a space, -1.25, a tab, 2 and CRLF.
std::string xyz()
{
    std::string out = "# x y z\n\n";
    for (std::size_t i = 0; i < points().size(); i += 3)
        out += number(points()[i]) + " " + number(points()[i + 1]) + "\t" + number(points()[i + 2]) + "\r\n";
    return out;
}

// A header row and a fourth density column that the reader must leave out.
std::string csv()
{
    std::string out = "x,y,z,density\n";
    for (std::size_t i = 0; i < points().size(); i += 3)
        out += number(points()[i]) + "," + number(points()[i + 1]) + "," + number(points()[i + 2]) + ",1000\n";
    return out;
}

// A NumPy file of shape (4, 3). The dictionary is padded with spaces so that the ten bytes before
// it, the dictionary and its closing newline fill a multiple of 64 bytes. The little-endian float
// C-order dictionary is 59 characters, and 10 + 59 + 1 = 70, so 58 spaces are added and the data
// starts at byte 128.
std::string npy(bool doubles, bool fortran, bool bigEndian)
{
    const std::size_t count = points().size() / 3;
    std::string dict = std::string("{'descr': '") + (bigEndian ? ">" : "<") + (doubles ? "f8" : "f4") +
                       "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': (" +
                       std::to_string(count) + ", 3), }";
    while ((10 + dict.size() + 1) % 64 != 0)
        dict += ' ';
    dict += '\n';
    std::string out = std::string("\x93NUMPY\x01\x00", 8);
    // The dictionary length, newline included, is written as a little-endian uint16 whatever the
    // data's byte order.
    append<std::uint16_t>(out, static_cast<std::uint16_t>(dict.size()), false);
    out += dict;
    for (std::size_t k = 0; k < points().size(); ++k)
    {
        // Fortran order stores the array column by column, so element k is row k % count, column k
        // / count of the C-ordered list. With four points, k = 5 is row 1, column 1, which is the
        // y of the second point, points()[4].
        const std::size_t index = fortran ? (k % count) * 3 + k / count : k;
        doubles ? append<double>(out, points()[index], bigEndian) : append<float>(out, points()[index], bigEndian);
    }
    return out;
}

// Records of three little-endian floats followed by stride - 12 filler bytes: stride 16 gives 16
// bytes per point and 64 in all.
std::string raw(std::size_t stride)
{
    std::string out;
    for (std::size_t i = 0; i < points().size(); i += 3)
    {
        for (int a = 0; a < 3; ++a)
            append<float>(out, points()[i + a], false);
        out.append(stride - 12, '\x7f');
    }
    return out;
}

namespace
{
// Removes the folders the tests made when the test program ends.
struct CreatedFolders
{
    std::vector<std::string> paths;
    // Runs when static objects are destroyed at program exit. The error_code overload keeps a
    // folder that is already gone, or cannot be removed, from raising an exception.
    ~CreatedFolders()
    {
        std::error_code ignored;
        for (const std::string& path : paths)
            std::filesystem::remove_all(path, ignored);
    }
};
CreatedFolders createdFolders;
} // namespace

// Returns a folder under gtest's TempDir named after the process id and the given name, emptied of
// anything an earlier test with the same name left there. A name with a slash, such as
// "sequence_failure/f_4.xyz", makes a folder inside another test's folder. Every path is recorded
// for removal at exit, repeats included.
std::string freshFolder(const std::string& name)
{
    // The process id keeps concurrent runs of the suite apart.
    const std::string path = ::testing::TempDir() + "kytools_" + std::to_string(getpid()) + "_" + name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    createdFolders.paths.push_back(path);
    return path;
}

void writeFile(const std::string& path, const std::string& content)
{
    // Binary mode keeps the bytes exactly as given, with no newline translation. The path goes
    // through pathFromUtf8 as the readers' paths do, and the temporary stream is flushed and
    // closed at the end of the statement.
    std::ofstream(kyformats::pathFromUtf8(path), std::ios::binary) << content;
}

bool fileExists(const std::string& path)
{
    std::error_code ignored;
    // The error_code overload reports a path that cannot be checked as not existing, instead of
    // throwing.
    return std::filesystem::exists(kyformats::pathFromUtf8(path), ignored);
}

} // namespace fixtures
