// Damaged and lying inputs: each must fail with one message that names the
// source and the place (line, element or byte) and says what was expected.

#include "Fixtures.h"

#include "formats/Compression.h"
#include "formats/ParticleFile.h"
#include "formats/ParticleReaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace
{
// One case of a damaged input. It holds a name that gtest also uses as the test's name, so it may
// hold only letters, digits and underscores.
struct Malformed
{
    std::string name;
    // Runs one reader on the damaged input. The case passes only if this throws
    // ParticleFormatError.
    std::function<void()> read;
    // Matched as a substring. Cases that must pin the place keep the whole "source: line N" or
    // "byte N" prefix in it.
    std::string expected; // a part of the message
};

// Lets gtest print a case by its name instead of by its bytes.
std::ostream& operator<<(std::ostream& out, const Malformed& input)
{
    return out << input.name;
}

// Replaces the first occurrence only. Damaging a fixture this way keeps every other byte, so the
// expected line and byte numbers stay those of the fixture.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    // A marker missing from the fixture fails the test here, and the text then goes to the reader
    // unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Drops the last drop bytes. drop must be at most text.size().
std::string truncated(const std::string& text, std::size_t drop)
{
    return text.substr(0, text.size() - drop);
}

// The fixture's PLY with one face after the vertices, so that a cut after
// the positions leaves something announced but missing.
std::string plyWithFace(const std::string& format)
{
    // The fixture announces "element face 0". The replace below turns that into one face, and its
    // data is appended after the vertex data.
    std::string text = fixtures::ply(format);
    // 14 is the length of "element face 0", so exactly the digit changes along with the words
    // around it.
    text.replace(text.find("element face 0"), 14, "element face 1");
    if (format == "ascii")
        return text + "3 0 1 2\n";
    // The same face in the two binary byte orders: the big-endian bytes when the format asks for
    // them, otherwise the little-endian ones. Both are 13 bytes long.
    const std::string face = format == "binary_big_endian" ? std::string("\x03\0\0\0\0\0\0\0\x01\0\0\0\x02", 13)
                                                           : std::string("\x03\0\0\0\0\x01\0\0\0\x02\0\0\0", 13);
    return text + face;
}

// Builds every malformed case. Each lambda captures its own copy of the fixture text, because the
// cases outlive this function.
std::vector<Malformed> cases()
{
    using namespace kyformats;
    // The first flag of vtkLegacy picks the binary form, as the names of these two strings show.
    const std::string vtkAscii = fixtures::vtkLegacy(false, false, false);
    const std::string vtkBinary = fixtures::vtkLegacy(true, false, false);
    // Keeps the header up to and including "POINTS 4 float\n" (15 characters) plus 20 bytes of
    // point data. Four points need 4 × 3 × 4 = 48 bytes, hence "expected POINTS (48 bytes), 20
    // left".
    const std::string binaryPoints = vtkBinary.substr(0, vtkBinary.find("POINTS 4 float\n") + 15 + 20);
    return {
        {"vtk_not_vtk", [] { readVtkLegacy("hello\n", "a.vtk"); }, "a.vtk: line 1: not a legacy VTK file"},
        {"vtk_bad_number", [=] { readVtkLegacy(replaced(vtkAscii, "-1.25", "-1.2x"), "a.vtk"); },
         "a.vtk: line 6: expected a number (2 of 12 values of POINTS), found \"-1.2x\""},
        {"vtk_structured_points", [=] { readVtkLegacy(replaced(vtkAscii, "UNSTRUCTURED_GRID", "STRUCTURED_POINTS"), "a.vtk"); },
         "a.vtk: line 4: dataset \"STRUCTURED_POINTS\" has no particle points"},
        {"vtk_binary_truncated", [=] { readVtkLegacy(binaryPoints, "a.vtk"); },
         "a.vtk: byte 85: file ends early: expected POINTS (48 bytes), 20 left"},
        {"vtk_point_data_count", [=] { readVtkLegacy(replaced(vtkAscii, "POINT_DATA 4", "POINT_DATA 5"), "a.vtk"); },
         "POINT_DATA has 5 values, but POINTS has 4"},
        {"vtu_wrong_count", [] { readVtu(replaced(fixtures::vtu("ascii", false, false, false), "NumberOfPoints=\"4\"", "NumberOfPoints=\"5\""), "a.vtu"); },
         "a.vtu: line 6, Points: expected 15 coordinates for 5 points, found 12"},
        {"vtu_damaged_zlib", [] {
             std::string bytes = fixtures::vtu("appended-raw", true, false, false);
             // Flips bits in one byte 36 bytes before the end of the compressed file. The expected
             // message asks only that the error name the Points array and some byte.
             bytes[bytes.size() - 36] ^= 0x55;
             readVtu(bytes, "a.vtu");
         },
         "a.vtu: line 6, Points, byte "},
        {"vtu_offset_outside", [] { readVtu(replaced(fixtures::vtu("appended-raw", false, false, false), "offset=\"20\"", "offset=\"9999\""), "a.vtu"); },
         "appended offset \"9999\" lies outside the appended data"},
        {"vtu_bad_base64", [] { readVtu(replaced(fixtures::vtu("binary", false, false, false), "          ", "          !"), "a.vtu"); },
         "invalid base64 character \"!\""},
        {"ply_ascii_short_line", [] { readPly(truncated(fixtures::ply("ascii"), 20), "a.ply"); },
         "a.ply: line 20: vertex 3 has too few values"},
        {"ply_ascii_missing_line", [] {
             const std::string text = fixtures::ply("ascii");
             // Searching back from size - 2 skips the final newline and finds the one before the
             // last line. Cutting just after it drops the whole last line, for example "a\nb\n"
             // becomes "a\n".
             readPly(text.substr(0, text.rfind('\n', text.size() - 2) + 1), "a.ply");
         },
         "a.ply: line 20: file ends early: expected vertex 3 of 4"},
        {"ply_binary_short", [] { readPly(truncated(fixtures::ply("binary_little_endian"), 3), "a.ply"); },
         "file ends early: expected vertex 3 of 4, property \"z\""},
        {"ply_no_z", [] { readPly(replaced(fixtures::ply("ascii"), "property double z", "property double w"), "a.ply"); },
         "a.ply: the vertex element lacks an x, y or z property"},
        {"ply_bad_value", [] { readPly(replaced(fixtures::ply("ascii"), " 2\n", " 2q\n"), "a.ply"); },
         "a.ply: line 17: expected a number for z, found \"2q\""},
        {"bgeo_truncated", [] { readBgeo(fixtures::gzipped(truncated(fixtures::bgeo(false), 40)), "a.bgeo"); },
         "a.bgeo (inflated): byte 76: file ends early: 4 points of 32 bytes need 128 bytes, 90 left"},
        {"bgeo_bad_gzip", [] { readBgeo(truncated(fixtures::bgeo(true), 30), "a.bgeo"); }, "a.bgeo: gzip: "},
        {"bgeo_wrong_magic", [] { readBgeo("PGEOV\0\0\0\5", "a.bgeo"); }, "a.bgeo: byte 0: not a bgeo file"},
        {"text_two_values", [] { readText("1 2 3\n4 5\n", "a.xyz"); }, "a.xyz: line 2: 2 values, but the first row has 3"},
        {"text_not_a_number", [] { readText("x,y,z\n1,2,3\n4,five,6\n", "a.csv"); },
         "a.csv: line 3: expected a number in column 2, found \"five\""},
        {"npy_wrong_shape", [] { readNpy(replaced(fixtures::npy(false, false, false), "(4, 3)", "(3, 4)"), "a.npy"); },
         "a.npy: byte 10: shape \"(3, 4)\" is not (N, 3)"},
        {"npy_int_type", [] { readNpy(replaced(fixtures::npy(false, false, false), "<f4", "<i4"), "a.npy"); },
         "array type \"'<i4'\" is not float32 or float64"},
        {"npy_truncated", [] { readNpy(truncated(fixtures::npy(true, false, false), 8), "a.npy"); },
         "a.npy: byte 128: file ends early: shape (4, 3) needs 96 bytes of data, 88 left"},
        {"raw_partial_record", [] { readRaw(truncated(fixtures::raw(16), 4), "a.raw", 16); },
         "a.raw: byte 48: file size 60 is not a whole number of 16-byte records (it is a whole number of 12, 20 or "
         "60-byte records: set the record size with --stride)"},
        {"raw_stride_missing", [] { readRaw(fixtures::raw(16) + fixtures::raw(16), "a.raw", 12); },
         "a.raw: byte 120: file size 128 is not a whole number of 12-byte records (it is a whole number of 16, 32 or "
         "64-byte records: set the record size with --stride)"},
        // Counts that disagree with the data, and data after the end.
        {"vtk_points_count_too_small", [=] { readVtkLegacy(replaced(vtkAscii, "POINTS 4", "POINTS 3"), "a.vtk"); },
         "a.vtk: line 9: unexpected number \"0.0625\" where a section should start"},
        {"vtu_attribute_shorter_than_points", [] { readVtu(replaced(fixtures::vtu("ascii", false, false, false), "1000 1000 1000 1000", "1000 1000 1000"), "a.vtu"); },
         "a.vtu: line 11, PointData \"density\": holds 3 values, expected 4 for 4 points"},
        {"vtu_appended_attribute_shorter_than_points", [] {
             // The density array (first in the appended data) announces 3 values.
             std::string bytes = fixtures::vtu("appended-raw", false, false, false);
             // The underscore opens the appended data, so +1 is its first byte, which is where the
             // density array's size header starts.
             bytes[bytes.find('_', bytes.find("<AppendedData")) + 1] = 12;
             readVtu(bytes, "a.vtu");
         },
         "PointData \"density\": holds 3 values, expected 4 for 4 points"},
        {"vtu_text_after_root", [] { readVtu(fixtures::vtu("ascii", false, false, false) + "junk\n", "a.vtu"); },
         "a.vtu: line 16: text \"junk\" outside the <VTKFile> element"},
        {"vtu_mismatched_close", [] { readVtu(replaced(fixtures::vtu("ascii", false, false, false), "</Points>", "</Piece>"), "a.vtu"); },
         "a.vtu: line 9: </Piece> closes <Points> opened at line 5"},
        {"vtu_inline_base64_after_data", [] {
             // Puts four base64 characters right after the Points data, in place of the line break
             // before the closing tags, so the array's text runs past its data.
             readVtu(replaced(fixtures::vtu("binary", false, false, false), "\n        </DataArray>\n      </Points>", "AAAA</DataArray></Points>"), "a.vtu");
         },
         "a.vtu: line 6, Points: the array's text holds 4 base64 characters after its data"},
        {"ply_binary_trailing_bytes", [] { readPly(fixtures::ply("binary_little_endian") + "abcd", "a.ply"); },
         "4 bytes after the last element the header announces"},
        {"ply_ascii_extra_line", [] { readPly(fixtures::ply("ascii") + "200 1 2 1 5 3\n", "a.ply"); },
         "a.ply: line 21: data after the last element the header announces"},
        {"ply_ascii_short_face", [] { readPly(plyWithFace("ascii").substr(0, plyWithFace("ascii").size() - 3), "a.ply"); },
         "a.ply: line 21: face 0 has too few values"},
        {"bgeo_bytes_after_end", [] { readBgeo(fixtures::bgeo(false) + "xy", "a.bgeo"); },
         "a.bgeo: byte 206: 2 bytes after the end marker"},
        {"npy_trailing_bytes", [] { readNpy(fixtures::npy(false, false, false) + "abcd", "a.npy"); },
         "a.npy: byte 176: 4 bytes after the array of shape (4, 3)"},
        {"unknown_extension", [] { kyformats::loadParticleFile("cloud.stl"); },
         "cloud.stl: unknown particle file extension \".stl\""},
        {"missing_file", [] { kyformats::loadParticleFile("no/such/cloud.vtk"); },
         "no/such/cloud.vtk: cannot open: No such file or directory"},
        // What is wrong with the name, before its extension.
        {"folder", [] { kyformats::loadParticleFile(fixtures::freshFolder("input_folder")); },
         "input_folder: is a folder, not a particle file (expected a file ending in one of .vtk,"},
        {"folder_with_extension", [] { kyformats::loadParticleFile(fixtures::freshFolder("frames.vtk")); },
         "frames.vtk: is a folder, not a particle file"},
        {"no_extension", [] {
             const std::string path = fixtures::freshFolder("no_extension") + "/particles";
             fixtures::writeFile(path, "1 2 3\n");
             kyformats::loadParticleFile(path);
         },
         "/particles: has no file extension, so its format is unknown (expected a name ending in one of .vtk,"},
        {"no_extension_missing", [] { kyformats::loadParticleFile("no/such/particles"); },
         "no/such/particles: cannot open: no such file"},
        // Every piece of a VTU holds particles.
        {"vtu_second_piece_without_points", [] {
             std::string bytes = fixtures::vtu("ascii", false, false, false);
             // Inserts an empty second piece before the grid closes. The first piece stays valid,
             // so the error can only come from the second.
             bytes.insert(bytes.find("  </UnstructuredGrid>"), "    <Piece NumberOfPoints=\"2\" NumberOfCells=\"0\">\n    </Piece>\n");
             readVtu(bytes, "a.vtu");
         },
         "a.vtu: Piece 2 has no Points DataArray"},
    };
}

// An empty fixture, needed so that TEST_P can run once for each Malformed case.
class MalformedInputs : public ::testing::TestWithParam<Malformed>
{
};

TEST_P(MalformedInputs, FailWithAMessageNamingThePlace)
{
    try
    {
        // Any exception other than ParticleFormatError is not caught here. gtest reports it as a
        // failure of this case.
        GetParam().read();
        FAIL() << "no error";
    }
    catch (const kyformats::ParticleFormatError& error)
    {
        // The message must contain the expected part. On a mismatch, the whole message is printed
        // to show what was said instead.
        EXPECT_NE(std::string(error.what()).find(GetParam().expected), std::string::npos) << error.what();
        // Each message must fit on one line.
        EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << "one line";
    }
}

// The last argument names each instance after its case, so a failure reports, for example,
// "Readers/MalformedInputs.FailWithAMessageNamingThePlace/ply_no_z".
INSTANTIATE_TEST_SUITE_P(Readers, MalformedInputs, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Files cut short, at several places including after the positions: each
// cut must fail with an error naming the file, never read as a smaller
// cloud. Formats with a closing structure (VTU's closing tags, BGEO's end
// marker, the sizes of PLY and NumPy) fail at every cut; formats without one
// (legacy VTK, text, raw records) fail wherever the cut leaves a section, a
// line or a record incomplete.
struct Truncation
{
    std::string name;
    // The whole valid file. The test first checks that it reads before it cuts it.
    std::string bytes;
    // Each of these lambdas passes a source name starting with "cut.", which the test looks for at
    // the start of every error.
    std::function<void(const std::string&)> read;
    std::vector<std::size_t> cuts; // lengths of the prefixes to read
};

// Lets gtest print a truncation case by its name.
std::ostream& operator<<(std::ostream& out, const Truncation& input)
{
    return out << input.name;
}

// Every length short of the whole file; trailing line ends are not content.
std::vector<std::size_t> everyCut(const std::string& bytes, bool text)
{
    // In text formats the trailing line ends are trimmed, so "1 2 3\n\n" (7 bytes) gives cuts 0
    // through 4. A cut that only drops a line end would still be a whole file.
    std::size_t whole = bytes.size();
    while (text && whole > 0 && (bytes[whole - 1] == '\n' || bytes[whole - 1] == '\r'))
        --whole;
    std::vector<std::size_t> cuts;
    // Length 0, the empty input, is included. The full length is not.
    for (std::size_t length = 0; length < whole; ++length)
        cuts.push_back(length);
    return cuts;
}

// Cuts placed after a marker's first occurrence.
std::vector<std::size_t> cutsAfter(const std::string& bytes, const std::vector<std::pair<std::string, std::size_t>>& marks)
{
    std::vector<std::size_t> cuts;
    for (const auto& [marker, extra] : marks)
    {
        // Each cut is the marker's first position plus extra. For example, "POINTS" at byte 40
        // with extra 20 gives a cut at 60.
        const std::size_t at = bytes.find(marker);
        EXPECT_NE(at, std::string::npos) << marker;
        cuts.push_back(at + extra);
    }
    return cuts;
}

// Returns the file under KY_PARTICLE_DATA_DIR, or an empty string when it is absent. Callers skip
// empty frames, so the suite still runs without the shared data.
std::string sharedFile(const std::string& name)
{
    const std::string path = std::string(KY_PARTICLE_DATA_DIR) + "/" + name;
    return fixtures::fileExists(path) ? kyformats::readWholeFile(path) : std::string();
}

// Legacy VTK has no end marker, so none of these may fall on the boundary of
// two sections of the shared frame.
std::vector<std::size_t> fractionsOf(const std::string& bytes)
{
    // For a 1000-byte frame this gives cuts at 300, 550, 800 and 998 bytes.
    return {bytes.size() * 3 / 10, bytes.size() * 11 / 20, bytes.size() * 4 / 5, bytes.size() - 2};
}

// Collects, for every format, the valid bytes, the reader and the lengths at which the cut must
// fail.
std::vector<Truncation> truncations()
{
    using namespace kyformats;
    const auto vtu = [](const std::string& b) { readVtu(b, "cut.vtu"); };
    const auto vtk = [](const std::string& b) { readVtkLegacy(b, "cut.vtk"); };
    const auto ply = [](const std::string& b) { readPly(b, "cut.ply"); };
    const auto bgeo = [](const std::string& b) { readBgeo(b, "cut.bgeo"); };
    const auto text = [](const std::string& b) { readText(b, "cut.csv"); };
    std::vector<Truncation> list;
    for (const std::string format : {"ascii", "binary", "appended-raw", "appended-base64"})
        for (bool zlib : {false, true})
        {
            // ASCII VTU is not paired with zlib here, so only seven VTU cases are made.
            if (format == "ascii" && zlib)
                continue;
            std::string name = "vtu_" + format + (zlib ? "_zlib" : "");
            // gtest names allow no '-', so "appended-raw" becomes "vtu_appended_raw".
            std::replace(name.begin(), name.end(), '-', '_');
            const std::string bytes = fixtures::vtu(format, zlib, false, false);
            // VTU ends in closing tags, so every cut short of the whole file must fail.
            list.push_back({name, bytes, vtu, everyCut(bytes, true)});
        }
    for (const std::string format : {"ascii", "binary_little_endian", "binary_big_endian"})
    {
        const std::string bytes = plyWithFace(format);
        // Only the ASCII PLY ignores trailing line ends. In the binary ones every byte is content.
        list.push_back({"ply_" + format, bytes, ply, everyCut(bytes, format == "ascii")});
    }
    for (bool gzip : {false, true})
    {
        // This BGEO carries a "pscale" attribute, passed to the fixture with the value 0.25.
        const std::string bytes = fixtures::bgeo(gzip, "pscale", 0.25f);
        list.push_back({gzip ? "bgeo_gzip" : "bgeo_plain", bytes, bgeo, everyCut(bytes, false)});
    }
    const std::string npy = fixtures::npy(true, false, false);
    // NumPy gives its shape in the header, so every cut of the data is short of what the header
    // announces.
    list.push_back({"npy", npy, [](const std::string& b) { readNpy(b, "cut.npy"); }, everyCut(npy, false)});
    for (bool binary : {false, true})
    {
        const std::string bytes = fixtures::vtkLegacy(binary, false, false);
        // In a keyword, in the cells after the points, in the point data, in
        // the field data.
        std::vector<std::size_t> cuts =
            cutsAfter(bytes, {{"POINTS", 20}, {"CELLS", 3}, {"CELLS", 14}, {"POINT_DATA", 5}, {"LOOKUP_TABLE", 24},
                              {"FIELD", 8}, {"particle_radius 1 1", 8}});
        // Binary legacy VTK is also cut two bytes before its end.
        if (binary)
            cuts.push_back(bytes.size() - 2);
        list.push_back({binary ? "vtk_binary" : "vtk_ascii", bytes, vtk, cuts});
    }
    const std::string csv = fixtures::csv();
    // Cuts fall after "-2.5," and inside "0.0625,4.5,-3.25", within the last row, so the row left
    // is incomplete.
    list.push_back({"csv_in_the_last_row", csv, text, cutsAfter(csv, {{"\n-2.5,", 3}, {"\n-2.5,", 7}, {"\n0.0625,4.5,-3.25", 18}})});
    const std::string xyz = fixtures::xyz();
    list.push_back({"xyz_in_a_row", xyz, [](const std::string& b) { readText(b, "cut.xyz"); }, cutsAfter(xyz, {{"\n3 ", 3}, {"\n-2.5", 7}})});
    const std::string raw = fixtures::raw(16);
    // Records are 16 bytes, so cuts 4, 20 and 36 each fall 4 bytes into a record, and size - 1
    // leaves the last record one byte short.
    list.push_back({"raw_in_a_record", raw, [](const std::string& b) { readRaw(b, "cut.raw", 16); }, {4, 20, 36, raw.size() - 1}});

    // One real frame of each format, cut at three places in its body and two
    // bytes short; the 250-particle VTU also at 8,000 bytes.
    const std::string vtuFrame = sharedFile("fluid_250_particles.vtu");
    // The frame is used only when the shared data is present.
    if (!vtuFrame.empty())
    {
        std::vector<std::size_t> cuts = fractionsOf(vtuFrame);
        cuts.push_back(8000);
        list.push_back({"shared_vtu", vtuFrame, vtu, cuts});
    }
    if (const std::string frame = sharedFile("bunny_frame_14_7705_particles.vtk"); !frame.empty())
        list.push_back({"shared_vtk", frame, vtk, fractionsOf(frame)});
    if (const std::string frame = sharedFile("dam_break_frame_9_6859_particles.bgeo"); !frame.empty())
    {
        list.push_back({"shared_bgeo_gzip", frame, bgeo, fractionsOf(frame)});
        // The gzip frame is also inflated, so that cuts inside the BGEO data itself are checked,
        // not only cuts inside the gzip stream.
        const std::string plain = gunzip(frame, "frame");
        list.push_back({"shared_bgeo_inflated", plain, bgeo, fractionsOf(plain)});
    }
    return list;
}

// An empty fixture that lets TEST_P run once for each Truncation.
class TruncatedFiles : public ::testing::TestWithParam<Truncation>
{
};

TEST_P(TruncatedFiles, FailAtEveryCut)
{
    const Truncation& input = GetParam();
    // Checks that the whole file reads, so that a failure of a cut can only come from the cut.
    ASSERT_NO_THROW(input.read(input.bytes)) << "the whole file reads";
    for (const std::size_t length : input.cuts)
    {
        try
        {
            // Each cut that reads without an error is reported, and the loop goes on to the next
            // cut.
            input.read(input.bytes.substr(0, length));
            ADD_FAILURE() << "the first " << length << " of " << input.bytes.size() << " bytes were read";
        }
        catch (const kyformats::ParticleFormatError& error)
        {
            // rfind with position 0 checks a prefix. The message must start with the source name,
            // such as "cut.vtu", and must not be read as a smaller cloud.
            EXPECT_EQ(std::string(error.what()).rfind("cut.", 0), 0u) << error.what();
        }
    }
}

// Names each instance after its case, such as "vtu_appended_raw_zlib".
INSTANTIATE_TEST_SUITE_P(Readers, TruncatedFiles, ::testing::ValuesIn(truncations()),
                         [](const auto& info) { return info.param.name; });

// Every prefix of a valid file, and many seeded random edits of it, must
// either read or fail with a ParticleFormatError; run under the sanitizers
// this is what keeps the readers from reading outside their input.
TEST(MalformedInputs, TruncatedAndMutatedFixturesFailCleanly)
{
    using namespace kyformats;
    // Fixtures of every reader, some with their optional flags set. Each one is read under the
    // source name "t".
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> files = {
        {fixtures::vtkLegacy(true, true, true), [](const std::string& b) { readVtkLegacy(b, "t"); }},
        {fixtures::vtkLegacy(false, false, false), [](const std::string& b) { readVtkLegacy(b, "t"); }},
        {fixtures::vtu("appended-base64", true, true, true), [](const std::string& b) { readVtu(b, "t"); }},
        {fixtures::vtu("appended-base64", false, false, false), [](const std::string& b) { readVtu(b, "t"); }},
        {fixtures::vtu("binary", true, false, false), [](const std::string& b) { readVtu(b, "t"); }},
        {fixtures::vtu("appended-raw", true, false, false), [](const std::string& b) { readVtu(b, "t"); }},
        {fixtures::ply("binary_big_endian"), [](const std::string& b) { readPly(b, "t"); }},
        {fixtures::ply("ascii"), [](const std::string& b) { readPly(b, "t"); }},
        {fixtures::bgeo(false), [](const std::string& b) { readBgeo(b, "t"); }},
        {fixtures::bgeo(true), [](const std::string& b) { readBgeo(b, "t"); }},
        {fixtures::npy(true, true, false), [](const std::string& b) { readNpy(b, "t"); }},
        {fixtures::csv(), [](const std::string& b) { readText(b, "t"); }},
    };
    // Only ParticleFormatError is swallowed. Any other exception, or a crash caught by a
    // sanitizer, fails the test.
    const auto readOrFail = [](const std::function<void(const std::string&)>& read, const std::string& bytes) {
        try
        {
            read(bytes);
        }
        catch (const ParticleFormatError&)
        {
        }
    };
    // A fixed seed makes the same edits happen on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const auto& [bytes, read] : files)
    {
        // Reads every prefix, from the empty input up to one byte short of the whole file.
        for (std::size_t length = 0; length < bytes.size(); ++length)
            readOrFail(read, bytes.substr(0, length));
        // 2000 rounds per file, each one starting again from the valid bytes.
        for (int round = 0; round < 2000; ++round)
        {
            std::string edited = bytes;
            // Makes 1 to 4 edits per round. The empty check stops the edits once everything has
            // been erased, since random() % 0 below would divide by zero.
            for (unsigned edit = 0, edits = 1 + random() % 4; edit < edits && !edited.empty(); ++edit)
            {
                const std::size_t at = random() % edited.size();
                // Picks one of four edits: overwrite a byte with any value, erase 1 to 8 bytes,
                // insert a byte, or overwrite with a character chosen to upset number parsing and
                // line counting.
                switch (random() % 4)
                {
                case 0: edited[at] = static_cast<char>(random()); break;
                // When fewer than the asked bytes are left after at, erase removes only what is
                // there.
                case 1: edited.erase(at, 1 + random() % 8); break;
                case 2: edited.insert(at, 1, static_cast<char>(random())); break;
                // The literal holds 16 characters before its terminating zero, so % 16 never picks
                // the terminator.
                default: edited[at] = "0123456789 -.\n\xff\x7f"[random() % 16]; break;
                }
            }
            // A read that succeeds on the edited bytes is also accepted. Only an uncaught error or
            // a sanitizer report fails the test.
            readOrFail(read, edited);
        }
    }
}
} // namespace
