// Every reader on a generated fixture of each variant it accepts (the points
// must come back exactly), and on the real simulation frames kept beside the
// source tree (count and bounds).

#include "Fixtures.h"

#include "formats/ParticleFile.h"
#include "formats/ParticleReaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

namespace
{
using kyformats::ParticleData;

// A labelled reader call: the name becomes the test's suffix and is what operator<< prints. The
// read closure builds its fixture bytes and parses them only when the test body invokes it.
struct Variant
{
    std::string name;
    std::function<ParticleData()> read;
};

// Without this overload gtest would print each parameter as raw bytes in failure messages; with it
// a failure shows the variant's name.
std::ostream& operator<<(std::ostream& out, const Variant& variant)
{
    return out << variant.name;
}

// Builds every reader and variant pair as one flat list: 8 legacy VTK, 14 VTU, 3 PLY, 2 BGEO, one
// XYZ, one CSV, 8 NPY and 3 raw variants, 40 in all.
std::vector<Variant> variants()
{
    using namespace kyformats;
    std::vector<Variant> list;
    // The closures capture by value ([=]), so each keeps the flag values of its own iteration
    // after the loops move on.
    for (bool binary : {false, true})
        for (bool polydata : {false, true})
            for (bool doubles : {false, true})
                list.push_back({std::string("vtk_") + (binary ? "binary" : "ascii") + (polydata ? "_polydata" : "_grid") +
                                    (doubles ? "_double" : "_float"),
                                [=] { return readVtkLegacy(fixtures::vtkLegacy(binary, polydata, doubles), "f.vtk"); }});
    // The format is copied into a std::string so that the == test and the concatenations below
    // work on it.
    for (const std::string format : {"ascii", "binary", "appended-raw", "appended-base64"})
        for (bool zlib : {false, true})
            for (bool header64 : {false, true})
            {
                // An ascii VTU takes neither zlib nor a 64-bit header, so only its plain form is
                // kept. That leaves 1 ascii case plus 3 formats × 4 combinations, 13 VTU variants
                // from these loops.
                if (format == "ascii" && (zlib || header64))
                    continue;
                std::string name = "vtu_" + format + (zlib ? "_zlib" : "") + (header64 ? "_uint64" : "_uint32");
                // gtest test names may hold only letters, digits and underscores, so
                // "appended-raw" turns into, e.g., "vtu_appended_raw_zlib_uint64".
                std::replace(name.begin(), name.end(), '-', '_');
                // header64 fills both the third and the fourth fixture arguments, so those two
                // settings always vary together here.
                list.push_back({name, [=] { return readVtu(fixtures::vtu(format, zlib, header64, header64), "f.vtu"); }});
            }
    // The only case that passes a fifth fixture argument: appended raw data, zlib, 32-bit headers.
    list.push_back({"vtu_appended_raw_zlib_big_endian",
                    [] { return readVtu(fixtures::vtu("appended-raw", true, false, false, true), "f.vtu"); }});
    for (const std::string format : {"ascii", "binary_little_endian", "binary_big_endian"})
        list.push_back({"ply_" + format, [=] { return readPly(fixtures::ply(format), "f.ply"); }});
    for (bool gzip : {false, true})
        list.push_back({gzip ? "bgeo_gzip" : "bgeo_plain", [=] { return readBgeo(fixtures::bgeo(gzip), "f.bgeo"); }});
    list.push_back({"xyz", [] { return readText(fixtures::xyz(), "f.xyz"); }});
    list.push_back({"csv_with_header", [] { return readText(fixtures::csv(), "f.csv"); }});
    for (bool doubles : {false, true})
        for (bool fortran : {false, true})
            for (bool big : {false, true})
                list.push_back({std::string("npy_") + (doubles ? "f8" : "f4") + (fortran ? "_fortran" : "_c") +
                                    (big ? "_big" : "_little"),
                                [=] { return readNpy(fixtures::npy(doubles, fortran, big), "f.npy"); }});
    // The same stride goes both to the fixture and to readRaw, because the raw reader must be told
    // the record size.
    for (std::size_t stride : {12u, 16u, 28u})
        list.push_back({"raw_stride_" + std::to_string(stride),
                        [=] { return readRaw(fixtures::raw(stride), "f.raw", stride); }});
    return list;
}

// An empty class is enough: TEST_P needs a fixture type to hang the parameterised test on.
class ReaderVariants : public ::testing::TestWithParam<Variant>
{
};

TEST_P(ReaderVariants, ReadsTheFixturePointsExactly)
{
    // The parameter's closure runs here, so a reader that throws fails only this variant.
    const ParticleData data = GetParam().read();
    // Compares float vectors with EXPECT_EQ, so every coordinate must come back bit-for-bit, with
    // no tolerance.
    EXPECT_EQ(data.positions, fixtures::points());
    EXPECT_FALSE(data.format.empty());
}

// The name generator yields test names such as
// AllFormats/ReaderVariants.ReadsTheFixturePointsExactly/npy_f4_c_little.
INSTANTIATE_TEST_SUITE_P(AllFormats, ReaderVariants, ::testing::ValuesIn(variants()),
                         [](const auto& info) { return info.param.name; });

TEST(ReaderMetadata, ListsAttributes)
{
    const ParticleData vtk = kyformats::readVtkLegacy(fixtures::vtkLegacy(true, false, false), "f.vtk");
    // ASSERT rather than EXPECT: a wrong count stops the test before attributes[0] is indexed.
    ASSERT_EQ(vtk.attributes.size(), 1u);
    EXPECT_EQ(vtk.attributes[0].name, "density");

    const ParticleData bgeo = kyformats::readBgeo(fixtures::bgeo(true), "f.bgeo");
    // Two attributes are required so that index 1 below exists; the second must be a
    // three-component "v".
    ASSERT_EQ(bgeo.attributes.size(), 2u);
    EXPECT_EQ(bgeo.attributes[1].name, "v");
    EXPECT_EQ(bgeo.attributes[1].components, 3);
    // This BGEO fixture is built with only the gzip flag, and it must come back with no radius.
    EXPECT_FALSE(bgeo.radius.has_value());

    const ParticleData csv = kyformats::readText(fixtures::csv(), "f.csv");
    ASSERT_EQ(csv.attributes.size(), 1u);
    EXPECT_EQ(csv.attributes[0].name, "density");
}

// VTK 9 writes InformationKey elements (with Value children) inside the
// points' DataArray after the values; they are not coordinates.
std::string withInformationKeys(std::string vtu)
{
    // Two InformationKey elements with two Value children each. A reader that gathered every
    // number inside the DataArray would pick up four extra values, 0.5, 5.6, 0.5 and 5.6.
    const std::string keys = R"(
          <InformationKey name="L2_NORM_RANGE" location="vtkDataArray" length="2">
            <Value index="0">
              0.5
            </Value>
            <Value index="1">
              5.6
            </Value>
          </InformationKey>
          <InformationKey name="L2_NORM_FINITE_RANGE" location="vtkDataArray" length="2">
            <Value index="0">
              0.5
            </Value>
            <Value index="1">
              5.6
            </Value>
          </InformationKey>
)";
    // The search for the closing tag starts at <Points>, so it finds the end of the points' own
    // DataArray and the keys land after its values.
    const std::size_t close = vtu.find("</DataArray>", vtu.find("<Points>"));
    // vtu is a by-value copy, so insert edits the copy, and the returned reference is copied out.
    return vtu.insert(close, keys);
}

struct InformationKeyCase
{
    std::string name;
    std::string format;
    bool zlib;
};

std::ostream& operator<<(std::ostream& out, const InformationKeyCase& c)
{
    return out << c.name;
}

class VtuInformationKeys : public ::testing::TestWithParam<InformationKeyCase>
{
};

TEST_P(VtuInformationKeys, AreReadPastNotTakenAsCoordinates)
{
    // Both header flags are false: 32-bit headers, with only the format and zlib varied by the
    // cases below.
    const std::string file = withInformationKeys(fixtures::vtu(GetParam().format, GetParam().zlib, false, false));
    // Checks that the keys really were inserted; otherwise the positions check would pass without
    // testing anything.
    ASSERT_NE(file.find("<InformationKey"), std::string::npos);
    EXPECT_EQ(kyformats::readVtu(file, "f.vtu").positions, fixtures::points());
}

// Covers ascii values and inline base64 values, the latter with and without zlib.
INSTANTIATE_TEST_SUITE_P(Vtk9Writer, VtuInformationKeys,
                         ::testing::Values(InformationKeyCase{"ascii", "ascii", false},
                                           InformationKeyCase{"inline_base64", "binary", false},
                                           InformationKeyCase{"inline_base64_zlib", "binary", true}),
                         [](const auto& info) { return info.param.name; });

// A radius the file states, in each format's own way; it is the spheres'
// radius, and a per-point pscale gives the median of the points' values.
struct StatedRadius
{
    // The radius is compared with EXPECT_EQ, so it must equal this float exactly.
    std::string name;
    std::function<ParticleData()> read;
    float radius;
};

std::ostream& operator<<(std::ostream& out, const StatedRadius& c)
{
    return out << c.name;
}

std::string vtuWithFieldData(const std::string& format, const std::string& arrayName, const std::string& type,
                             const std::string& value)
{
    // The fixture is always built without zlib and with 32-bit headers, which is the layout
    // base64Float64 produces.
    std::string file = fixtures::vtu(format, false, false, false);
    const std::string field = "\n    <FieldData>\n      <DataArray type=\"" + type + "\" Name=\"" + arrayName +
                              "\" NumberOfTuples=\"1\" format=\"" + (format == "ascii" ? "ascii" : "binary") + "\">" +
                              value + "</DataArray>\n    </FieldData>";
    // 18 is the length of "<UnstructuredGrid>", so the FieldData goes straight after the opening
    // tag, before the first Piece.
    return file.insert(file.find("<UnstructuredGrid>") + 18, field);
}

// Builds 12 bytes: a uint32 header holding the payload size 8, then the double's 8 bytes in host
// byte order. Base64 turns these 12 bytes into 16 characters.
std::string base64Float64(double value)
{
    std::string bytes(4 + 8, '\0');
    const std::uint32_t size = 8;
    std::memcpy(bytes.data(), &size, 4);
    std::memcpy(bytes.data() + 4, &value, 8);
    return fixtures::base64(bytes);
}

std::string vtkWithSectionsBeforeTheRadius(const std::string& sections)
{
    std::string file = fixtures::vtkLegacy(false, false, false);
    // Puts the given sections just before "FIELD FieldData", so the reader must step over them
    // before it reaches the radius field.
    return file.insert(file.find("FIELD FieldData"), sections);
}

class StatedRadii : public ::testing::TestWithParam<StatedRadius>
{
};

TEST_P(StatedRadii, AreRead)
{
    const ParticleData data = GetParam().read();
    ASSERT_TRUE(data.radius.has_value());
    // Exact equality: the stated value has to survive the conversion to float unchanged.
    EXPECT_EQ(*data.radius, GetParam().radius);
    EXPECT_EQ(data.positions, fixtures::points());
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, StatedRadii,
    ::testing::Values(
        StatedRadius{"vtk_field", [] { return kyformats::readVtkLegacy(fixtures::vtkLegacy(true, false, false), "f.vtk"); }, 0.03125f},
        // VTK 9 puts METADATA after arrays; cell data may come before the field.
        StatedRadius{"vtk_field_after_metadata", [] {
                         // A METADATA block with one INFORMATION key sits between the point arrays
                         // and the field.
                         return kyformats::readVtkLegacy(
                             vtkWithSectionsBeforeTheRadius("METADATA\nINFORMATION 1\nNAME L2_NORM_RANGE LOCATION vtkDataArray\n"
                                                            "DATA 2 1000 1000\n\n"),
                             "f.vtk");
                     }, 0.03125f},
        StatedRadius{"vtk_field_after_cell_data", [] {
                         // CELL_DATA 4 with one int scalar per cell, four values, placed before
                         // the field.
                         return kyformats::readVtkLegacy(
                             vtkWithSectionsBeforeTheRadius("CELL_DATA 4\nSCALARS kind int 1\nLOOKUP_TABLE default\n1 2 3 4\n"),
                             "f.vtk");
                     }, 0.03125f},
        StatedRadius{"ply_comment", [] {
                         std::string text = fixtures::ply("ascii");
                         // "comment generated" is exactly 17 characters, so only that phrase is
                         // replaced and the rest of the comment line stays as it was.
                         text.replace(text.find("comment generated"), 17, "comment particle_radius 0.0125");
                         return kyformats::readPly(text, "f.ply");
                     }, 0.0125f},
        StatedRadius{"vtu_field_ascii", [] { return kyformats::readVtu(vtuWithFieldData("ascii", "radius", "Float32", "0.025"), "f.vtu"); }, 0.025f},
        StatedRadius{"vtu_field_particle_radius", [] {
                         // A Float64 array named particle_radius, with its value padded by spaces
                         // on both sides.
                         return kyformats::readVtu(vtuWithFieldData("ascii", "particle_radius", "Float64", " 0.5 "), "f.vtu");
                     }, 0.5f},
        StatedRadius{"vtu_field_base64", [] {
                         // The "binary" format attribute means the value is base64 text, here
                         // produced by base64Float64.
                         return kyformats::readVtu(vtuWithFieldData("binary", "radius", "Float64", base64Float64(0.0625)), "f.vtu");
                     }, 0.0625f},
        StatedRadius{"bgeo_detail_pscale", [] { return kyformats::readBgeo(fixtures::bgeo(false, "pscale", 0.05f), "f.bgeo"); }, 0.05f},
        StatedRadius{"bgeo_detail_radius_gzip", [] { return kyformats::readBgeo(fixtures::bgeo(true, "radius", 0.025f), "f.bgeo"); }, 0.025f},
        StatedRadius{"bgeo_point_pscale_median", [] {
                         // No detail attribute, only per-point pscale values. Sorted they are
                         // 0.02, 0.025, 0.03 and 0.5; the expected 0.03 is the upper of the two
                         // middle values, and the outlier 0.5 does not move it.
                         return kyformats::readBgeo(fixtures::bgeo(false, "", 0, {0.5f, 0.02f, 0.03f, 0.025f}), "f.bgeo");
                     }, 0.03f},
        StatedRadius{"bgeo_point_pscale_over_detail", [] {
                         // A per-point pscale of 0.02 wins over a detail pscale of 0.9.
                         return kyformats::readBgeo(fixtures::bgeo(false, "pscale", 0.9f, {0.02f}), "f.bgeo");
                     }, 0.02f}),
    [](const auto& info) { return info.param.name; });

// Which columns of a text file are x, y, z: by the header's names, by the
// caller's choice, or refused when neither tells.
struct TextColumnsCase
{
    std::string name;
    std::string text;
    // {} leaves the choice to the header; {{3, 4, 5}} picks those columns, counted from 1.
    kyformats::TextColumns columns;
    std::vector<float> positions; // empty: the read must fail
    std::string message;          // a part of the error, or of the format
};

std::ostream& operator<<(std::ostream& out, const TextColumnsCase& c)
{
    return out << c.name;
}

class TextColumnChoice : public ::testing::TestWithParam<TextColumnsCase>
{
};

TEST_P(TextColumnChoice, TakesThePositionColumnsOrSaysHowToPickThem)
{
    const TextColumnsCase& c = GetParam();
    // The case's positions decide the path. Either a read succeeds and message must occur in
    // data.format, or a ParticleFormatError is thrown and message must occur in its text. Any
    // other exception type fails the test outright.
    try
    {
        const ParticleData data = kyformats::readText(c.text, "t.csv", c.columns);
        // Runs only after a successful read: an empty positions vector means the case expected a
        // failure.
        EXPECT_FALSE(c.positions.empty()) << "read, but should have failed";
        EXPECT_EQ(data.positions, c.positions);
        EXPECT_NE(data.format.find(c.message), std::string::npos) << data.format;
    }
    catch (const kyformats::ParticleFormatError& error)
    {
        EXPECT_TRUE(c.positions.empty()) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

// The two points (1, 2, 3) and (4, 5, 6) that every succeeding case must yield.
const std::vector<float> xyz123 = {1, 2, 3, 4, 5, 6};

// "pos_x_blanks" puts t between y and z, so z is column 4. "chosen" takes columns 3 to 5 of "9 0 1
// 2 3", giving 1 2 3. "chosen_over_names" takes 4 to 6, ignoring the header's x, y and z.
INSTANTIATE_TEST_SUITE_P(
    Headers, TextColumnChoice,
    ::testing::Values(
        TextColumnsCase{"id_first", "id,x,y,z,vx,vy,vz\n9,1,2,3,0,0,0\n8,4,5,6,0,0,0\n", {}, xyz123, "columns 2, 3, 4"},
        TextColumnsCase{"p_upper_case_semicolons", "ID;Px;Py;Pz\n9;1;2;3\n8;4;5;6\n", {}, xyz123, "columns 2, 3, 4"},
        TextColumnsCase{"position_index", "density,position_0,position_1,position_2\n7,1,2,3\n7,4,5,6\n", {}, xyz123, "columns 2, 3, 4"},
        TextColumnsCase{"pos_x_blanks", "pos_x pos_y t pos_z\n1 2 0 3\n4 5 0 6\n", {}, xyz123, "columns 1, 2, 4"},
        TextColumnsCase{"paraview_points", "\"v\",\"Points:0\",\"Points:1\",\"Points:2\"\n0,1,2,3\n0,4,5,6\n", {}, xyz123, "columns 2, 3, 4"},
        TextColumnsCase{"units_in_brackets", "t [s],X [m],Y [m],Z [m]\n0,1,2,3\n0,4,5,6\n", {}, xyz123, "columns 2, 3, 4"},
        TextColumnsCase{"reordered", "z,y,x\n3,2,1\n6,5,4\n", {}, xyz123, "columns 3, 2, 1"},
        TextColumnsCase{"numpy_commented_header", "# id x y z\n9 1 2 3\n8 4 5 6\n", {}, xyz123, "columns 2, 3, 4"},
        TextColumnsCase{"three_unnamed", "a b c\n1 2 3\n4 5 6\n", {}, xyz123, "columns 1, 2, 3"},
        TextColumnsCase{"no_header_three", "1 2 3\n4 5 6\n", {}, xyz123, "columns 1, 2, 3"},
        TextColumnsCase{"chosen", "9 0 1 2 3\n9 0 4 5 6\n", {{3, 4, 5}}, xyz123, "columns 3, 4, 5"},
        TextColumnsCase{"chosen_over_names", "x,y,z,a,b,c\n0,0,0,1,2,3\n0,0,0,4,5,6\n", {{4, 5, 6}}, xyz123, "columns 4, 5, 6"},
        TextColumnsCase{"more_than_three_unnamed", "1 2 3 4\n5 6 7 8\n", {}, {},
                        "t.csv: line 1: 4 columns and no header naming x, y and z: pick the position columns with --columns "
                        "(counted from 1, e.g. --columns 1,2,3)"},
        TextColumnsCase{"header_without_names", "id,a,b,c\n1,2,3,4\n", {}, {}, "line 2: 4 columns and no header naming x, y and z"},
        TextColumnsCase{"header_without_z", "x,y,density\n1,2,3\n", {}, {}, "t.csv: line 1: the header names no z column; pick"},
        TextColumnsCase{"chosen_beyond_the_row", "1 2 3 4\n", {{2, 3, 5}}, {}, "column 5 of --columns does not exist (the rows have 4"},
        TextColumnsCase{"header_and_rows_disagree", "x,y,z\n1,2,3,4\n", {}, {}, "line 2: 4 values, but the header on line 1 names 3 columns"}),
    [](const auto& info) { return info.param.name; });

TEST(ReaderMetadata, NonFiniteCoordinatesAreCountedAndDropped)
{
    // loadParticleFile takes a path, so the cloud is written to a file in a fresh folder first.
    const std::string folder = fixtures::freshFolder("nonfinite");
    const std::string path = folder + "/cloud.xyz";
    // Of five rows, three hold a nan or an inf; only (0, 0, 0) and (1, 2, 3) remain, in order.
    fixtures::writeFile(path, "0 0 0\nnan 1 2\n1 inf 2\n1 2 3\n-inf 0 0\n");
    const ParticleData data = kyformats::loadParticleFile(path);
    EXPECT_EQ(data.nonFiniteSkipped, 3u);
    EXPECT_EQ(data.positions, (std::vector<float>{0, 0, 0, 1, 2, 3}));
}

TEST(ReaderMetadata, EveryPieceOfAVtuIsRead)
{
    std::string bytes = fixtures::vtu("ascii", false, false, false);
    // The piece's text runs from its indented opening tag up to the indented closing tag of the
    // grid.
    const std::size_t pieceStart = bytes.find("    <Piece");
    const std::size_t pieceEnd = bytes.find("  </UnstructuredGrid>");
    // A copy of the whole Piece is inserted before </UnstructuredGrid>, so the file holds two
    // identical pieces.
    bytes.insert(pieceEnd, bytes.substr(pieceStart, pieceEnd - pieceStart));
    std::vector<float> twice = fixtures::points();
    twice.insert(twice.end(), fixtures::points().begin(), fixtures::points().end());
    const ParticleData data = kyformats::readVtu(bytes, "f.vtu");
    EXPECT_EQ(data.positions, twice);
    // Still one attribute: the second piece's array of the same name must not be listed a second
    // time.
    EXPECT_EQ(data.attributes.size(), 1u);
}

// Values beyond the float range become infinite and are dropped with the
// non-finite ones, in every reader that reads doubles; a radius that is not a
// positive finite number states nothing.
TEST(ReaderMetadata, DoublesBeyondTheFloatRangeAreNotFiniteCoordinates)
{
    const std::string folder = fixtures::freshFolder("huge");
    // 1e300 and -1e39 both lie beyond the float range of about 3.4e38, so two of the three rows
    // are dropped.
    fixtures::writeFile(folder + "/cloud.xyz", "1e300 0 0\n1 2 3\n0 -1e39 0\n");
    const ParticleData text = kyformats::loadParticleFile(folder + "/cloud.xyz");
    EXPECT_EQ(text.nonFiniteSkipped, 2u);
    EXPECT_EQ(text.positions, (std::vector<float>{1, 2, 3}));

    std::string vtk = fixtures::vtkLegacy(false, false, true);
    // This fixture stores doubles. The first "0.5 " (4 characters) becomes "1e300 " in the points,
    // and the radius "0.03125" (7 characters) becomes 1e300.
    vtk.replace(vtk.find("0.5 "), 4, "1e300 ");
    vtk.replace(vtk.find("0.03125"), 7, "1e300");
    fixtures::writeFile(folder + "/cloud.vtk", vtk);
    const ParticleData legacy = kyformats::loadParticleFile(folder + "/cloud.vtk");
    EXPECT_EQ(legacy.nonFiniteSkipped, 1u);
    // One point dropped leaves three, so this fixture holds four points.
    EXPECT_EQ(legacy.count(), 3u);
    EXPECT_FALSE(legacy.radius.has_value());
}

// The real frames: particle count and bounds as the files hold them.
struct RealFile
{
    std::string name;
    std::size_t count;
    // The per-axis bounds expected for the file, x, y and z.
    float min[3], max[3];
};

std::ostream& operator<<(std::ostream& out, const RealFile& file)
{
    return out << file.name;
}

class RealFiles : public ::testing::TestWithParam<RealFile>
{
};

TEST_P(RealFiles, HaveTheirParticleCountAndBounds)
{
    const std::string path = std::string(KY_PARTICLE_DATA_DIR) + "/" + GetParam().name;
    // The path is built before this check, but no file is opened unless the data folder exists;
    // without it the case is skipped, not failed.
    if (!fixtures::fileExists(KY_PARTICLE_DATA_DIR))
        GTEST_SKIP() << "no particle data folder beside the source tree";
    const ParticleData data = kyformats::loadParticleFile(path);
    ASSERT_EQ(data.count(), GetParam().count);
    EXPECT_EQ(data.nonFiniteSkipped, 0u);
    // ±1e30 start the bounds, so the first value on each axis replaces them. Positions are
    // interleaved x, y, z, so i % 3 is the axis.
    float low[3] = {1e30f, 1e30f, 1e30f}, high[3] = {-1e30f, -1e30f, -1e30f};
    for (std::size_t i = 0; i < data.positions.size(); ++i)
    {
        low[i % 3] = std::min(low[i % 3], data.positions[i]);
        high[i % 3] = std::max(high[i % 3], data.positions[i]);
    }
    for (int a = 0; a < 3; ++a)
    {
        // An absolute tolerance of 1e-5 on each bound, reported per axis.
        EXPECT_NEAR(low[a], GetParam().min[a], 1e-5f) << "axis " << a;
        EXPECT_NEAR(high[a], GetParam().max[a], 1e-5f) << "axis " << a;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SharedData, RealFiles,
    ::testing::Values(
        RealFile{"bunny_frame_14_7705_particles.vtk", 7706, {-0.608714f, 0.67014f, -0.978504f}, {0.724136f, 2.03156f, 0.679611f}},
        RealFile{"double_dam_break_frame_01_4732_particles.vtk", 4732, {-1.45f, 0.0499902f, -1.45f}, {1.45f, 0.69999f, 1.45f}},
        RealFile{"double_dam_break_frame_26_4732_particles.vtk", 4732, {-1.51527f, -0.0152515f, -1.51509f}, {1.51521f, 1.01685f, 1.51523f}},
        RealFile{"hilbert2_7954_particles.vtk", 7954, {-0.670118f, -0.652979f, 0.00318272f}, {0.666072f, 0.666563f, 1.34228f}},
        RealFile{"hilbert2_18856_particles.vtk", 18856, {-0.900838f, -0.882735f, -0.000833972f}, {0.882518f, 0.898361f, 1.78254f}},
        RealFile{"sailors_knot_19539_particles.vtk", 19539, {-1.00815f, -0.932157f, -0.683194f}, {1.01132f, 1.05395f, 0.625517f}},
        RealFile{"dam_break_frame_9_6859_particles.bgeo", 6859, {-1.95163f, 0.0356821f, -0.710432f}, {-0.387622f, 0.68165f, 0.710896f}},
        RealFile{"dam_break_frame_23_24389_particles.bgeo", 24389, {-1.51328f, 0.0314089f, -0.764462f}, {1.51614f, 3.96592f, 0.765675f}},
        RealFile{"hilbert_46843_particles.bgeo", 46843, {-1.19914f, -1.19778f, 0.0732697f}, {1.19976f, 1.19307f, 2.47149f}},
        RealFile{"octocat_32614_particles.bgeo", 32614, {-2.30665f, -2.26749f, -0.0123947f}, {2.28435f, 2.26869f, 1.6761f}},
        RealFile{"pentagonal_hexecontahedron_32286_particles.bgeo", 32286, {-2.51313f, -2.59275f, 0.00227818f}, {2.45065f, 2.48817f, 4.91416f}},
        RealFile{"fluid_250_particles.vtu", 250, {0.113318f, 0.147773f, 0.109714f}, {5.07079f, 1.1394f, 1.09019f}}),
    [](const auto& info) {
        // gtest names cannot hold '.', so the name is cut at the first dot, e.g.
        // "fluid_250_particles".
        std::string name = info.param.name.substr(0, info.param.name.find('.'));
        return name;
    });
} // namespace
