// File names outside ASCII, and on Windows its own spellings of a path
// (backslashes, drive letters), through every way the hosts name a file:
// the readers, the atomic writer and the folder listing must all agree on
// the one name.

#include "Fixtures.h"

#include "formats/FileNames.h"
#include "formats/FilePaths.h"
#include "formats/OutputFile.h"
#include "formats/ParticleFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

struct FileName
{
    const char* caseName;
    const char* utf8;
};

void PrintTo(const FileName& name, std::ostream* out)
{
    *out << name.caseName;
}

// Latin-1 and beyond, a script outside every ANSI code page of Western
// Windows, a character outside the Basic Multilingual Plane (a surrogate
// pair in UTF-16) and spaces.
const FileName fileNames[] = {
    {"Ascii", "frame 0001.xyz"},
    {"Latin1", "b\xc3\xbcnny_fr\xc3\xa4me.xyz"},
    {"Cjk", "\xe7\xb2\x92\xe5\xad\x90.xyz"},
    {"Astral", "drop \xf0\x9f\x92\xa7.xyz"},
    {"Mixed", "\xc3\x9f\xe2\x9c\x93 \xce\xb1\xce\xb2.xyz"},
};

class NonAsciiFileName : public ::testing::TestWithParam<FileName>
{
};

TEST_P(NonAsciiFileName, IsWrittenReadAndListedUnderThatName)
{
    const std::string folder = fixtures::freshFolder("names_" + std::string(GetParam().caseName));
    const std::string path = folder + "/" + GetParam().utf8;
    kyformats::writeFileAtomically(path, fixtures::xyz());

    std::vector<std::string> listed;
    for (const fs::directory_entry& entry : fs::directory_iterator(kyformats::pathFromUtf8(folder)))
        listed.push_back(kyformats::utf8FromPath(entry.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{GetParam().utf8});

    EXPECT_EQ(kyformats::readWholeFile(path), fixtures::xyz());
    EXPECT_EQ(kyformats::loadParticleFile(path).positions, fixtures::points());

    std::FILE* file = kyformats::openFile(path, "rb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(Names, NonAsciiFileName, ::testing::ValuesIn(fileNames),
                         [](const ::testing::TestParamInfo<FileName>& info) {
                             return std::string(info.param.caseName);
                         });

TEST(FilePaths, Utf8SurvivesTheRoundTripThroughAPath)
{
    for (const FileName& name : fileNames)
        EXPECT_EQ(kyformats::utf8FromPath(kyformats::pathFromUtf8(name.utf8)), name.utf8) << name.caseName;
}

TEST(FilePaths, MissingFileGivesNull)
{
    const std::string folder = fixtures::freshFolder("missing");
    EXPECT_EQ(kyformats::openFile(folder + "/n\xc3\xbc.xyz", "rb"), nullptr);
}

// The same file through the spellings Windows accepts: an absolute path
// with its drive letter, with backslashes, forward slashes or both.
TEST(FilePaths, WindowsSpellingsNameTheSameFile)
{
    if (fs::path::preferred_separator != '\\')
        GTEST_SKIP() << "backslashes and drive letters are Windows spellings";
    const std::string folder = fixtures::freshFolder("spellings");
    const std::string absolute = kyformats::utf8FromPath(fs::absolute(kyformats::pathFromUtf8(folder)));
    ASSERT_GE(absolute.size(), 3u);
    EXPECT_EQ(absolute[1], ':') << absolute;
    std::string backslashed = absolute, forward = absolute;
    for (char& c : backslashed)
        c = c == '/' ? '\\' : c;
    for (char& c : forward)
        c = c == '\\' ? '/' : c;
    const std::string name = "\xc3\xa9t\xc3\xa9.xyz";
    kyformats::writeFileAtomically(backslashed + "\\" + name, fixtures::xyz());
    EXPECT_EQ(kyformats::readWholeFile(forward + "/" + name), fixtures::xyz());
    EXPECT_EQ(kyformats::loadParticleFile(backslashed + "/" + name).positions, fixtures::points());
    kyformats::writeFileAtomically(forward + "/" + name, "replaced");
    EXPECT_EQ(kyformats::readWholeFile(backslashed + "\\" + name), "replaced");
    // A dot in a folder's name is no extension, whichever slash ends it.
    EXPECT_EQ(kyformats::lowerExtension("C:\\frames.v2\\frame_0001"), "");
    EXPECT_EQ(kyformats::lowerExtension("C:\\frames.v2\\frame_0001.VTK"), ".vtk");
}
} // namespace
