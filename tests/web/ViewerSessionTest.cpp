// The web viewer's session against kysurface's per-frame path: for a file
// loaded with its own framing and no user option, the viewer must choose what
// kysurface chooses (radius, cells, smoothing) and draw the same mesh bits,
// whatever the data said of its particles (a spray, a packed solid, a fluid).

#include "ViewerSession.h"

#include "formats/ParticleFile.h"
#include "host/SurfaceLibrary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

namespace
{

// KY_PARTICLE_DATA_DIR is a build-time macro naming the directory that holds the shared frames
// each test case loads.
const std::string particleData = KY_PARTICLE_DATA_DIR;

class ViewerSessionMatchesKysurface : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ViewerSessionMatchesKysurface, OnAFileWithNoOption)
{
    const std::string path = particleData + "/" + GetParam();
    // A missing frame skips the case rather than failing it, so builds without the data directory
    // still pass.
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "the shared particle frames are not beside the source tree";

    kyhost::SurfaceLibrary library(KYSURFACE_LIBRARY);
    // The viewer and the reference path each get their own surface from one library, so state left
    // by one build cannot leak into the other's mesh.
    kyhost::ParticleSurface viewerSurface = library.createSurface();
    kyhost::ParticleSurface toolSurface = library.createSurface();
    const kyhost::Viewport viewport{1280, 720};

    kyweb::ViewerSession session(viewerSurface.surface());
    session.setViewport(viewport.width, viewport.height);
    session.loadFile(path);
    const kyhost::MeshedFrame& viewer = session.mesh();

    // The expected choice is derived independently from the file: the viewer contributes only its
    // camera (viewProjection), the options are empty, and data.radius passes on whatever radius
    // the file itself stated.
    const kyformats::ParticleData data = kyformats::loadParticleFile(path);
    const kyhost::SurfaceChoice expected =
        kyhost::chooseParameters(data.positions, session.viewProjection(), viewport, {}, data.radius);
    const kyhost::MeshedFrame tool =
        kyhost::meshFrame(toolSurface.surface(), data.positions, session.viewProjection(), viewport, {}, expected);

    EXPECT_EQ(viewer.choice.radiusSource, expected.radiusSource);
    EXPECT_EQ(viewer.choice.particleRadius, expected.particleRadius);
    EXPECT_EQ(viewer.choice.cellSize, expected.cellSize);
    EXPECT_EQ(session.defaults().cellSize, expected.cellSize);
    // With no user override (nullopt), the smoothing passes follow from the choice alone, so both
    // sides must derive the same count.
    EXPECT_EQ(kyhost::meshSmoothingPasses(viewer.choice, std::nullopt),
              kyhost::meshSmoothingPasses(expected, std::nullopt));
    // Exact vector equality: the viewer must reproduce the tool's mesh bit for bit, not merely
    // approximately.
    EXPECT_EQ(viewer.mesh.positions, tool.mesh.positions);
    EXPECT_EQ(viewer.mesh.normals, tool.mesh.normals);
    EXPECT_EQ(viewer.mesh.indices, tool.mesh.indices);
}

INSTANTIATE_TEST_SUITE_P(SharedFrames, ViewerSessionMatchesKysurface,
                         ::testing::Values("fluid_250_particles.vtu", "bunny_frame_14_7705_particles.vtk",
                                           "dam_break_frame_23_24389_particles.bgeo"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "fluid_250_particles.vtu" becomes "fluid_250_particles_vtu".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
