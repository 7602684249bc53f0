// kysurface: meshes particle files with KyExtensions from the command line.
//
//   kysurface demo [--output DIR]
//   kysurface mesh INPUT... [options]
//   kysurface info INPUT
//
// The command-line layout is CLI11's; the work is in Commands.cpp.

#include "formats/FilePaths.h"
#include "formats/OutputFile.h"
#include "formats/ParticleFile.h"
#include "host/SurfaceLibrary.h"
#include "kysurface/Commands.h"
#include "kysurface/Reporting.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace
{
constexpr const char* exitStatuses =
    "Exit status: 0 success; 1 a file or data error (unreadable, malformed or unwritable file, a frame that "
    "failed, not enough memory); 2 a usage error (unknown or bad options); 130 interrupted by SIGINT (143 by "
    "SIGTERM).";

// Three column numbers counted from 1, as a user counts the columns of a table.
void addColumnsOption(CLI::App& command, kyformats::TextColumns& columns)
{
    command
        .add_option_function<std::vector<std::size_t>>(
            "--columns",
            [&columns](const std::vector<std::size_t>& values) { columns = {{values[0], values[1], values[2]}}; },
            "Columns of x, y and z in .xyz/.csv files, counted from 1, e.g. --columns 2,3,4 (default: the columns "
            "the header names x, y, z, or the only three)")
        ->delimiter(',')
        ->expected(3)
        ->check(CLI::Validator(
            [](std::string& value) {
                const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
                return digits && value.find_first_not_of('0') != std::string::npos
                           ? std::string()
                           : "column " + value + " is not a column number (counted from 1, e.g. --columns 1,2,3)";
            },
            "COLUMN"));
}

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

void addSurfaceOptions(CLI::App& command, kysurface::SurfaceRequest& request)
{
    kyhost::SurfaceOptions& surface = request.surface;
    command.add_option("--cell-size", surface.cellSize,
                       "Grid spacing in pixels (default: from the particles' size on screen)");
    command.add_option("--particle-radius", surface.particleRadius,
                       "The library's splat radius in world units, passed on unchanged (default: the particles' "
                       "measured spacing, 0.85 of it in a packed cloud; 1.41 x the spheres' radius; or a "
                       "spray's typical droplet, 1.41 x 0.025)");
    command.add_option("--sphere-radius", request.sphereRadius,
                       "The radius of the spheres the particles stand for, in world units, as a file may state it; "
                       "the library gets 1.41 times it");
    command.add_option("--depth-blur-passes", surface.depthBlurPasses,
                       "Depth smoothing passes (default 0 in kysurface, the library's own is 2)");
    command.add_option("--smoothing-passes", surface.smoothingPasses, "Mesh smoothing passes (default 2, none for a spray; 0 is off)");
    command.add_option("--depth-bias", surface.depthBias,
                       "Particle radii the mesh moves towards the viewer along its normals (each vertex on its line "
                       "of sight); negative moves it away, 0 is off (default -0.15)");
    command.add_option("--levels", surface.levels, "Levels of coarser interior cells, 0 to 10 (default 1)");
    command.add_flag("--keep-depth-jumps", surface.keepDepthJumps, "Keep the triangles that span a depth jump of more than three particle radii (walls seen from other views; default: cut)");
    command.add_option("--winding", surface.winding, "Triangle winding as seen from the camera, ccw or cw")->capture_default_str();
    command.add_option("--max-memory", request.maxMemory,
                       "Refuse runs estimated to need more than this, e.g. 4G (default: the memory available)");
}

void addReportingOptions(CLI::App& command, kysurface::Reporting& reporting, const char* verboseText)
{
    CLI::Option* quiet = command.add_flag("-q,--quiet", reporting.quiet, "Print nothing but errors");
    command.add_flag("-v,--verbose", reporting.verbose, verboseText)->excludes(quiet);
}

// Every frame allocates and frees the same large blocks: the file's bytes,
// the positions, the library's grids, the mesh and its encoding. glibc hands
// blocks of this size back to the system on free and faults their pages in
// again for the next frame, in every worker at once, so they stay in the
// heap. One heap for all workers (instead of one per thread), grown in large
// steps and backed by 2 MiB pages where the system allows it: a page fault is
// expensive (tens of microseconds on a virtual machine), and eight workers
// each touching megabytes of fresh 4 KiB pages for their first frame cost a
// third of the CPU time one worker spends on a whole 200-frame sequence
// (bench/sequence/run).
void tuneTheHeapForFrames()
{
#if defined(__GLIBC__)
    constexpr std::size_t heapStep = std::size_t(256) << 20;
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(heapStep));
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TOP_PAD, static_cast<int>(heapStep));
#if defined(__linux__) && __GLIBC_PREREQ(2, 33)
    // Grow the heap now (address space only, nothing is touched) and ask
    // for large pages over it. Before any thread starts, the heap is the
    // main arena, which ends at the program break; the block just freed
    // went back to its top, where the next blocks will be carved. A 2 MiB
    // range that holds one small page already can't become a large page:
    // the large pages begin past the pages in use so far, those below the
    // first break and the one where the block's end was marked.
    const std::size_t probeBytes = std::size_t(1) << 20;
    const auto firstBreak = reinterpret_cast<std::uintptr_t>(sbrk(0));
    void* volatile grown = std::malloc(probeBytes);
    const auto top = reinterpret_cast<std::uintptr_t>(grown);
    std::free(grown);
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t largePage = std::uintptr_t(2) << 20;
    const std::uintptr_t inUse = std::max(firstBreak, top + probeBytes + 64);
    const std::uintptr_t start = (inUse + largePage - 1) & ~(largePage - 1);
    if (end <= start)
        return;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    // Only whole aligned 2 MiB pages can be large: the heap's head, up to
    // the first of them, would be faulted in 4 KiB at a time, and it is
    // where the start's first blocks (the first frame, its spacing) would
    // land. A block over the head, kept for the process's life and never
    // touched, makes the heap's blocks begin on a large page.
    [[maybe_unused]] static void* volatile const head = std::malloc(start - top);
#endif
#endif
}

// Test hook: KYSURFACE_TEST_PAUSE_IN_WRITE holds every write after its first
// block until a signal arrives, so a test can interrupt a write under way.
void pauseUntilInterrupted(std::size_t, std::size_t)
{
    while (!kyformats::interruptRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
} // namespace

int main(int argc, char** argv)
{
    kyformats::removePartialFilesOnInterrupt();
    tuneTheHeapForFrames();
    if (std::getenv("KYSURFACE_TEST_PAUSE_IN_WRITE") != nullptr)
        kyformats::setWriteProgressHook(pauseUntilInterrupted);

    CLI::App app{"kysurface: screen-space surface meshes of particle fluids, made with KyExtensions", "kysurface"};
    app.require_subcommand(1);
    // Options of the program itself (--library) may also follow the command.
    app.fallthrough();
    app.set_version_flag("--version", std::string("kysurface ") + KYSURFACE_VERSION);
    app.footer(exitStatuses);
    std::string libraryPath;
    app.add_option("--library", libraryPath,
                   std::string("Path of the KyExtensions library, ") + kyhost::SurfaceLibrary::fileName() +
                       " (default: found beside kysurface, in ../lib or by the system's search)");

    kysurface::DemoOptions demo;
    CLI::App* demoCommand =
        app.add_subcommand("demo", "Mesh a generated dam-break scene; write demo.obj, demo.ply and demo.png");
    demoCommand->add_option("-o,--output,--output-dir", demo.outputDir, "Folder for the three files")
        ->capture_default_str();
    addViewOptions(*demoCommand, demo.request.view);
    addSurfaceOptions(*demoCommand, demo.request);
    addReportingOptions(*demoCommand, demo.request.reporting, "Also print the camera as options");

    kysurface::MeshOptions mesh;
    CLI::App* meshCommand = app.add_subcommand("mesh", "Mesh particle files, or a numbered sequence of them");
    meshCommand->add_option("input", mesh.inputs,
                            std::string("Particle files (") + kyformats::supportedParticleExtensions() +
                                "), or one pattern such as frame_{}.vtk or frame_{:04}.vtk with --frames")
        ->required();
    meshCommand->add_option("-o,--output", mesh.output,
                            "Mesh file, .obj or .ply (default: the input's name with .obj); a sequence needs {} for "
                            "the frame number, several inputs {} for each input's name");
    meshCommand->add_option("--output-dir", mesh.outputDir, "Folder for the outputs (created when missing)");
    meshCommand->add_option("--frames", mesh.frames, "Frame range FIRST-LAST for a pattern input");
    meshCommand->add_option("--preview", mesh.preview, "Also write a PNG picture of the mesh through the camera");
    meshCommand->add_flag("--preview-particles", mesh.previewParticles,
                          "Draw the particles in the preview, each a disc of its radius on screen");
    meshCommand->add_option("--stride", mesh.stride, "Bytes per record of .raw/.bin files (default 12)");
    addColumnsOption(*meshCommand, mesh.columns);
    addViewOptions(*meshCommand, mesh.request.view);
    addSurfaceOptions(*meshCommand, mesh.request);
    meshCommand->add_option("-j,--jobs", mesh.jobs,
                            "Frames meshed at once, each by its own worker (default: one per hardware thread, as "
                            "many as the memory allows)");
    meshCommand->add_flag("--fail-fast", mesh.failFast,
                          "Stop at the first frame that fails (default: go on and list the failures at the end)");
    meshCommand->add_flag("--skip-existing", mesh.skipExisting,
                          "Leave frames whose outputs exist alone (resumes an interrupted run)");
    meshCommand->add_flag("--camera-per-frame", mesh.cameraPerFrame,
                          "Frame every frame on its own (default: one camera framing the first and last frames)");
    meshCommand->add_flag("--fail-on-empty", mesh.failOnEmpty,
                          "Treat an empty mesh as an error (default: a warning)");
    addReportingOptions(*meshCommand, mesh.request.reporting,
                        "Print the camera, the chosen values and, for every frame, counts and timings");

    kysurface::InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Describe a particle file without meshing it");
    infoCommand->add_option("input", info.input, "Particle file")->required();
    infoCommand->add_option("--stride", info.stride, "Bytes per record of .raw/.bin files (default 12)");
    addColumnsOption(*infoCommand, info.columns);

    // File names are UTF-8 on every system (Windows gives argv in its ANSI
    // code page).
    const std::vector<std::string> arguments = kyformats::utf8Arguments(argc, argv);
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : arguments)
        argumentPointers.push_back(argument.c_str());
    try
    {
        app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
    }
    catch (const CLI::CallForHelp& request)
    {
        return app.exit(request);
    }
    catch (const CLI::CallForAllHelp& request)
    {
        return app.exit(request);
    }
    catch (const CLI::CallForVersion& request)
    {
        return app.exit(request);
    }
    catch (const CLI::ParseError& error)
    {
        // Usage errors read like every other error: one line on standard error.
        std::fprintf(stderr, "kysurface: %s (see --help)\n", error.what());
        return kysurface::exitUsageError;
    }
    if (demoCommand->parsed())
        return kysurface::runDemo(demo, libraryPath);
    if (meshCommand->parsed())
        return kysurface::runMesh(mesh, libraryPath);
    return kysurface::runInfo(info);
}
