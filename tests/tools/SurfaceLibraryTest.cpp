// The run-time loader of the KyExtensions library: a library in a folder
// with a non-ASCII name, named with the system's own spellings, loads and
// gives independent surfaces; a missing file or one that is no library is
// refused with a message naming it.

#include "Fixtures.h"

#include "formats/FilePaths.h"
#include "host/SurfaceLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace
{
namespace fs = std::filesystem;

// A copy of the built library in a fresh folder whose name is not ASCII.
std::string copyOfTheLibrary(const std::string& folderName)
{
    const std::string folder = fixtures::freshFolder(folderName) + "/l\xc3\xaf" "br\xc3\xa4ry \xe2\x9c\x93";
    fs::create_directories(kyformats::pathFromUtf8(folder));
    const fs::path built = kyformats::pathFromUtf8(KYSURFACE_LIBRARY);
    const fs::path copy = kyformats::pathFromUtf8(folder) / built.filename();
    fs::copy_file(built, copy);
    return kyformats::utf8FromPath(fs::absolute(copy));
}

TEST(SurfaceLibrary, LoadsFromANonAsciiFolderInTheSystemsSpelling)
{
    const std::string path = copyOfTheLibrary("library");
    kyhost::SurfaceLibrary library(path);
    EXPECT_EQ(library.path(), path);
    kyhost::ParticleSurface first = library.createSurface();
    kyhost::ParticleSurface second = library.createSurface();
    EXPECT_NE(&first.surface(), &second.surface());
    EXPECT_EQ(first.surface().getExtensionType(), KY_EXTENSION_PARTICLE_SURFACE);
}

// The name the loader looks for (and --help shows) is the file the build makes
// on this system.
TEST(SurfaceLibrary, NamesTheFileTheBuildMakes)
{
    EXPECT_EQ(kyhost::SurfaceLibrary::fileName(),
              kyformats::utf8FromPath(kyformats::pathFromUtf8(KYSURFACE_LIBRARY).filename()));
}

TEST(SurfaceLibrary, LoadsThroughForwardSlashesOnWindows)
{
    if (fs::path::preferred_separator != '\\')
        GTEST_SKIP() << "Linux paths have only forward slashes";
    std::string path = copyOfTheLibrary("slashes");
    for (char& c : path)
        c = c == '\\' ? '/' : c;
    kyhost::SurfaceLibrary library(path);
    EXPECT_EQ(library.createSurface().surface().getVersion(), KyExtensionParticleSurface::interfaceVersion);
}

TEST(SurfaceLibrary, RefusesAMissingFileOrOneThatIsNoLibrary)
{
    const std::string folder = fixtures::freshFolder("not_a_library");
    const std::string missing = folder + "/m\xc3\xafssing" + kyformats::utf8FromPath(kyformats::pathFromUtf8(KYSURFACE_LIBRARY).extension());
    const std::string text = folder + "/t\xc3\xa9xt" + kyformats::utf8FromPath(kyformats::pathFromUtf8(KYSURFACE_LIBRARY).extension());
    fixtures::writeFile(text, "not a library");
    for (const std::string& path : {missing, text})
    {
        try
        {
            kyhost::SurfaceLibrary library(path);
            ADD_FAILURE() << "loaded " << path;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}
} // namespace
