// Damaged and lying inputs: each must fail with one message that names the
// source and the place (line, element or byte) and says what was expected.

#include "Fixtures.h"

#include "formats/ParticleFile.h"
#include "formats/ParticleReaders.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace
{
struct Malformed
{
    std::string name;
    std::function<void()> read;
    std::string expected; // a part of the message
};

std::ostream& operator<<(std::ostream& out, const Malformed& input)
{
    return out << input.name;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string truncated(const std::string& text, std::size_t drop)
{
    return text.substr(0, text.size() - drop);
}

std::vector<Malformed> cases()
{
    using namespace kyformats;
    const std::string vtkAscii = fixtures::vtkLegacy(false, false, false);
    const std::string vtkBinary = fixtures::vtkLegacy(true, false, false);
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
        {"text_two_values", [] { readText("1 2 3\n4 5\n", "a.xyz"); }, "a.xyz: line 2: expected three numbers, found 2 values"},
        {"text_not_a_number", [] { readText("x,y,z\n1,2,3\n4,five,6\n", "a.csv"); },
         "a.csv: line 3: expected a number in column 2, found \"five\""},
        {"npy_wrong_shape", [] { readNpy(replaced(fixtures::npy(false, false, false), "(4, 3)", "(3, 4)"), "a.npy"); },
         "a.npy: byte 10: shape \"(3, 4)\" is not (N, 3)"},
        {"npy_int_type", [] { readNpy(replaced(fixtures::npy(false, false, false), "<f4", "<i4"), "a.npy"); },
         "array type \"'<i4'\" is not float32 or float64"},
        {"npy_truncated", [] { readNpy(truncated(fixtures::npy(true, false, false), 8), "a.npy"); },
         "a.npy: byte 128: file ends early: shape (4, 3) needs 96 bytes of data, 88 left"},
        {"raw_partial_record", [] { readRaw(truncated(fixtures::raw(16), 4), "a.raw", 16); },
         "a.raw: byte 48: file size 60 is not a whole number of 16-byte records"},
        {"unknown_extension", [] { kyformats::loadParticleFile("cloud.stl"); },
         "cloud.stl: unknown particle file extension \".stl\""},
        {"missing_file", [] { kyformats::loadParticleFile("no/such/cloud.vtk"); },
         "no/such/cloud.vtk: cannot open: No such file or directory"},
    };
}

class MalformedInputs : public ::testing::TestWithParam<Malformed>
{
};

TEST_P(MalformedInputs, FailWithAMessageNamingThePlace)
{
    try
    {
        GetParam().read();
        FAIL() << "no error";
    }
    catch (const kyformats::ParticleFormatError& error)
    {
        EXPECT_NE(std::string(error.what()).find(GetParam().expected), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << "one line";
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, MalformedInputs, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Every prefix of a valid file, and many seeded random edits of it, must
// either read or fail with a ParticleFormatError; run under the sanitizers
// this is what keeps the readers from reading outside their input.
TEST(MalformedInputs, TruncatedAndMutatedFixturesFailCleanly)
{
    using namespace kyformats;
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
    const auto readOrFail = [](const std::function<void(const std::string&)>& read, const std::string& bytes) {
        try
        {
            read(bytes);
        }
        catch (const ParticleFormatError&)
        {
        }
    };
    std::mt19937 random(7);
    for (const auto& [bytes, read] : files)
    {
        for (std::size_t length = 0; length < bytes.size(); ++length)
            readOrFail(read, bytes.substr(0, length));
        for (int round = 0; round < 2000; ++round)
        {
            std::string edited = bytes;
            for (unsigned edit = 0, edits = 1 + random() % 4; edit < edits && !edited.empty(); ++edit)
            {
                const std::size_t at = random() % edited.size();
                switch (random() % 4)
                {
                case 0: edited[at] = static_cast<char>(random()); break;
                case 1: edited.erase(at, 1 + random() % 8); break;
                case 2: edited.insert(at, 1, static_cast<char>(random())); break;
                default: edited[at] = "0123456789 -.\n\xff\x7f"[random() % 16]; break;
                }
            }
            readOrFail(read, edited);
        }
    }
}
} // namespace
