// kysurface: meshes particle files with KyExtensions from the command line.
//
//   kysurface demo [--output DIR]
//   kysurface mesh INPUT [options]
//   kysurface info INPUT
//
// The command-line layout is CLI11's; the work is in Commands.cpp.

#include "formats/ParticleFile.h"
#include "kysurface/Commands.h"

#include <CLI/CLI.hpp>

namespace
{
void addViewOptions(CLI::App& command, kysurface::ViewOptions& view)
{
    command.add_option("--size", view.size, "Viewport WIDTHxHEIGHT in pixels")->capture_default_str();
    command.add_option("--eye", view.eye, "Camera position X,Y,Z (default: framed automatically)")
        ->delimiter(',')
        ->expected(3);
    command.add_option("--target", view.target, "Point the camera looks at, X,Y,Z")->delimiter(',')->expected(3);
    command.add_option("--up", view.up, "Camera up direction X,Y,Z (default 0,1,0)")->delimiter(',')->expected(3);
    command.add_option("--fov", view.fov, "Vertical field of view in degrees (default 45)");
    command.add_option("--near", view.nearPlane, "Near clipping distance");
    command.add_option("--far", view.farPlane, "Far clipping distance");
    command.add_option("--view-projection", view.viewProjection,
                       "16 numbers, world to clip, column-major, comma-separated (replaces the camera options)")
        ->delimiter(',');
}

void addSurfaceOptions(CLI::App& command, kyhost::SurfaceOptions& surface)
{
    command.add_option("--cell-size", surface.cellSize,
                       "Grid spacing in pixels (default: from the particles' size on screen)");
    command.add_option("--particle-radius", surface.particleRadius,
                       "Particle radius in world units (default: from the particles' measured spacing)");
    command.add_option("--depth-blur-passes", surface.depthBlurPasses,
                       "Depth smoothing passes (default 0 in kysurface, the library's own is 2)");
    command.add_option("--smoothing-passes", surface.smoothingPasses, "Mesh smoothing passes (default 2, 0 is off)");
    command.add_option("--depth-bias", surface.depthBias,
                       "Particle radii the mesh moves towards the viewer along the lines of sight; negative moves it "
                       "away, 0 is off (default -0.2)");
    command.add_option("--levels", surface.levels, "Levels of coarser interior cells, 0 to 10 (default 1)");
    command.add_option("--winding", surface.winding, "Triangle winding as seen from the camera, ccw or cw")->capture_default_str();
}
} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"kysurface: screen-space surface meshes of particle fluids, made with KyExtensions", "kysurface"};
    app.require_subcommand(1);
    // Usage errors read like every other error: one line on standard error.
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return "kysurface: " + std::string(error.what()) + " (see --help)\n";
    });
    std::string libraryPath;
    app.add_option("--library", libraryPath, "Path of libKyExtensions.so (default: found automatically)");

    kysurface::DemoOptions demo;
    CLI::App* demoCommand =
        app.add_subcommand("demo", "Mesh a generated dam-break scene; write demo.obj, demo.ply and demo.png");
    demoCommand->add_option("-o,--output", demo.outputDir, "Folder for the three files")->capture_default_str();
    addViewOptions(*demoCommand, demo.view);
    addSurfaceOptions(*demoCommand, demo.surface);

    kysurface::MeshOptions mesh;
    CLI::App* meshCommand = app.add_subcommand("mesh", "Mesh a particle file or a numbered sequence of them");
    meshCommand->add_option("input", mesh.input,
                            std::string("Particle file (") + kyformats::supportedParticleExtensions() +
                                "), or a pattern such as frame_{}.vtk or frame_{:04}.vtk with --frames")
        ->required();
    meshCommand->add_option("-o,--output", mesh.output,
                            "Mesh file, .obj or .ply (default: the input's name with .obj; a sequence needs {})");
    meshCommand->add_option("--output-dir", mesh.outputDir, "Folder for the outputs (created when missing)");
    meshCommand->add_option("--frames", mesh.frames, "Frame range FIRST-LAST for a pattern input");
    meshCommand->add_option("--preview", mesh.preview, "Also write a PNG picture of the mesh through the camera");
    meshCommand->add_flag("--preview-particles", mesh.previewParticles, "Draw the particles as dots in the preview");
    meshCommand->add_option("--stride", mesh.stride, "Bytes per record of .raw/.bin files")->capture_default_str();
    addViewOptions(*meshCommand, mesh.view);
    addSurfaceOptions(*meshCommand, mesh.surface);
    meshCommand->add_flag("-q,--quiet", mesh.reporting.quiet, "Print nothing but errors");
    meshCommand->add_flag("-v,--verbose", mesh.reporting.verbose,
                          "Print particle, vertex and triangle counts and timings for every frame");

    kysurface::InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Describe a particle file without meshing it");
    infoCommand->add_option("input", info.input, "Particle file")->required();
    infoCommand->add_option("--stride", info.stride, "Bytes per record of .raw/.bin files")->capture_default_str();

    CLI11_PARSE(app, argc, argv);
    if (demoCommand->parsed())
        return kysurface::runDemo(demo, libraryPath);
    if (meshCommand->parsed())
        return kysurface::runMesh(mesh, libraryPath);
    return kysurface::runInfo(info);
}
