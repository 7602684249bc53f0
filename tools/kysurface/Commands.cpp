// The three commands. Options are checked before any work starts (an output
// that names one of the run's inputs among them), every failure becomes one
// line on standard error that names the file involved, and outputs are
// written only once a frame is complete.

#include "kysurface/Commands.h"

#include "formats/FileNames.h"
#include "formats/FilePaths.h"
#include "formats/MeshWriters.h"
#include "formats/ParticleFile.h"
#include "formats/PngWriter.h"
#include "host/DemoScene.h"
#include "host/ParticleSpacing.h"
#include "host/Preview.h"
#include "host/SurfaceLibrary.h"
#include "kysurface/CameraChoice.h"
#include "kysurface/FrameRunner.h"
#include "kysurface/FrameSequence.h"
#include "kysurface/MemoryBudget.h"
#include "kysurface/OutputPaths.h"
#include "kysurface/Reporting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>

namespace kysurface
{
using namespace kyhost;

namespace
{
// Rejects bad numbers before any file is read; each option is checked only when given. Checks are
// written as !(x > 0 && finite) so NaN also fails, because every comparison with NaN is false:
// --cell-size nan makes nan > 0 false and throws.
void checkRequest(const SurfaceRequest& request)
{
    const SurfaceOptions& options = request.surface;
    if (options.cellSize && !(*options.cellSize > 0 && std::isfinite(*options.cellSize)))
        throw UsageError("--cell-size must be a positive number of pixels");
    if (options.particleRadius && !(*options.particleRadius > 0 && std::isfinite(*options.particleRadius)))
        throw UsageError("--particle-radius must be a positive number");
    // The command-line sphere radius goes through the same positive, finite test as
    // --particle-radius before the two are checked against each other.
    if (request.sphereRadius && !(*request.sphereRadius > 0 && std::isfinite(*request.sphereRadius)))
        throw UsageError("--sphere-radius must be a positive number");
    // Both options set the same radius, so giving both is refused rather than letting one silently
    // win.
    if (options.particleRadius && request.sphereRadius)
        throw UsageError("--particle-radius and --sphere-radius both set the radius; give one");
    // abs(bias) <= 10 is false for NaN and for infinities, so both are refused along with values
    // past ±10.
    if (options.depthBias && !(std::abs(*options.depthBias) <= 10))
        throw UsageError("--depth-bias must be a number of particle radii from -10 to 10");
    if (options.levels && *options.levels > 10)
        throw UsageError("--levels must be from 0 to 10");
    // The winding must be exactly one of the two strings, compared case for case; anything else,
    // "CCW" included, is refused.
    if (options.winding != "ccw" && options.winding != "cw")
        throw UsageError("--winding must be ccw or cw");
}

// --max-memory, when given, is parsed and wins. Otherwise the machine's available memory is used.
// An empty result turns off the memory checks, because every caller tests the limit before
// comparing against it.
std::optional<std::uint64_t> memoryLimit(const SurfaceRequest& request)
{
    if (!request.maxMemory.empty())
        return parseMemorySize(request.maxMemory);
    return availableMemoryBytes();
}

// Warns only when a view projection matrix is given and output isn't quiet, since that matrix
// replaces whatever the camera options would build.
void warnAboutViewOptions(const ViewOptions& view, const Reporting& reporting)
{
    if (reporting.quiet || view.viewProjection.empty())
        return;
    if (!view.eye.empty() || !view.target.empty() || !view.up.empty() || view.fov || view.nearPlane || view.farPlane)
        warn("--view-projection replaces the camera; --eye, --target, --up, --fov, --near and --far have no effect");
}

// A pattern's placeholder stands for each input's name without its extension
// when several inputs are given: --output '{}.ply'.
std::string nameForInput(const std::string& pattern, const std::string& input)
{
    // Only the input's file name without its folder or extension is kept: "data/drop.xyz" gives
    // "drop".
    const std::string stem = kyformats::utf8FromPath(kyformats::pathFromUtf8(input).stem());
    // Finds the first '{' and the first '}' after it. Callers pass only patterns that
    // parseFramePattern accepted.
    const std::size_t open = pattern.find('{'), close = pattern.find('}', open);
    // Text before the brace and after the closing brace is kept around the stem, so "{}.ply" with
    // "data/drop.xyz" gives "drop.ply".
    return pattern.substr(0, open) + stem + pattern.substr(close + 1);
}

// The extension is compared as lowerExtension returns it, so the test is by name only, not by file
// content.
bool isRawInput(const std::string& path)
{
    const std::string extension = kyformats::lowerExtension(path);
    return extension == ".raw" || extension == ".bin";
}

bool isTextInput(const std::string& path)
{
    const std::string extension = kyformats::lowerExtension(path);
    return extension == ".xyz" || extension == ".csv";
}

// Shared by the mesh and info commands so both warn with the same words.
constexpr const char* columnsWithoutText = "--columns has no effect: it is for .xyz and .csv inputs";

// Turns the inputs into one FrameTask per frame in three cases: several plain inputs (output named
// per input stem), one plain input, or one frame pattern expanded over --frames. Every output and
// preview is joined under the output folder ("." when none is given). Only the first and third
// cases mark the plan as a sequence.
RunPlan planFrames(const MeshOptions& options)
{
    RunPlan plan;
    const std::vector<std::string>& inputs = options.inputs;
    const std::string outputDir = options.outputDir.empty() ? "." : options.outputDir;
    // The preview is checked before the three cases, so a wrong picture name fails whatever the
    // inputs are.
    if (!options.preview.empty() && kyformats::lowerExtension(options.preview) != ".png")
        throw UsageError("--preview " + options.preview + ": expected a .png name");

    std::string output = options.output;
    // Several inputs: each must be a plain file, and each gets its own output and preview named
    // from its stem.
    if (inputs.size() > 1)
    {
        for (const std::string& input : inputs)
            if (parseFramePattern(input))
                throw UsageError(input + ": a frame pattern can't be combined with other inputs");
        if (!options.frames.empty())
            throw UsageError("--frames needs a single input with {} for the frame number");
        // With no --output, "{}.obj" gives a.xyz and b.xyz the meshes a.obj and b.obj.
        if (output.empty())
            output = "{}.obj";
        // parseFramePattern serves here only to test that the name holds {} for the input's name.
        if (!parseFramePattern(output))
            throw UsageError("--output " + output + ": several inputs need {} in the output name (for each input's name)");
        if (!options.preview.empty() && !parseFramePattern(options.preview))
            throw UsageError("--preview " + options.preview + ": several inputs need {} in the picture name");
        for (const std::string& input : inputs)
            plan.frames.push_back({input, joinPath(outputDir, nameForInput(output, input)),
                                   options.preview.empty() ? "" : joinPath(outputDir, nameForInput(options.preview, input))});
        plan.sequence = true;
    }
    else
    {
        // One input, either a plain file or a pattern; --frames must be given exactly when the
        // input is a pattern.
        const std::string& input = inputs.front();
        const std::optional<FramePattern> inputPattern = parseFramePattern(input);
        if (!inputPattern && !options.frames.empty())
            throw UsageError(input + ": --frames needs {} in the input name for the frame number");
        if (inputPattern && options.frames.empty())
            throw UsageError(input + ": a frame pattern needs --frames FIRST-LAST");
        // The default output is the input's file name with .obj in place of its extension, placed
        // later under the output folder.
        if (output.empty())
            output = withExtension(fileName(input), ".obj");
        if (!inputPattern)
            plan.frames.push_back({input, joinPath(outputDir, output),
                                   options.preview.empty() ? "" : joinPath(outputDir, options.preview)});
        else
        {
            // The range is inclusive: --frames 1-3 plans frames 1, 2 and 3. Each frame number is
            // substituted into the input, output and preview patterns alike.
            const auto [first, last] = parseFrameRange(options.frames);
            const std::optional<FramePattern> outputPattern = parseFramePattern(output);
            // A sequence needs one output per frame, so the output name must carry {} as well.
            if (!outputPattern)
                throw UsageError("--output " + output + ": a sequence needs {} in the output name");
            std::optional<FramePattern> previewPattern;
            if (!options.preview.empty())
            {
                previewPattern = parseFramePattern(options.preview);
                if (!previewPattern)
                    throw UsageError("--preview " + options.preview + ": a sequence needs {} in the picture name");
            }
            for (long frame = first; frame <= last; ++frame)
                plan.frames.push_back({frameName(*inputPattern, frame), joinPath(outputDir, frameName(*outputPattern, frame)),
                                       previewPattern ? joinPath(outputDir, frameName(*previewPattern, frame)) : ""});
            plan.sequence = true;
        }
    }
    // The test runs on the output name or pattern, not on each frame's path, so its extension sets
    // the mesh format for every frame.
    if (!kyformats::isMeshExtension(output))
        throw UsageError("--output " + output + ": the mesh format comes from the extension, .obj or .ply");
    // A pattern's frames share the first one's extension; a frame that is
    // missing or a folder fails in its turn, as an unreadable one does.
    for (const FrameTask& frame : plan.frames)
    {
        // Checks only that the path is acceptable as a particle file. With a single input entry
        // the loop breaks after plan.frames[0], which for a pattern is frame FIRST.
        kyformats::checkParticlePath(frame.input);
        if (inputs.size() == 1)
            break;
    }
    return plan;
}

// Warnings only, and none when quiet. It runs after planning because the stride and column checks
// look at every frame's input extension.
void warnAboutMeshOptions(const MeshOptions& options, const RunPlan& plan)
{
    const Reporting& reporting = options.request.reporting;
    if (reporting.quiet)
        return;
    warnAboutViewOptions(options.request.view, reporting);
    if (options.previewParticles && options.preview.empty())
        warn("--preview-particles has no effect without --preview");
    // --stride is kept silently when at least one frame is a raw file, even if other frames are
    // text.
    if (options.stride)
    {
        bool anyRaw = false;
        for (const FrameTask& frame : plan.frames)
            anyRaw = anyRaw || isRawInput(frame.input);
        if (!anyRaw)
            warn("--stride has no effect: it is for .raw and .bin inputs");
    }
    if (options.columns && std::none_of(plan.frames.begin(), plan.frames.end(),
                                        [](const FrameTask& frame) { return isTextInput(frame.input); }))
        warn(columnsWithoutText);
    // Each pair is (flag given, option name). These options only matter when a run has several
    // frames.
    if (!plan.sequence)
        for (const auto& [given, name] : {std::pair{options.jobs.has_value(), "--jobs"},
                                          {options.failFast, "--fail-fast"},
                                          {options.cameraPerFrame, "--camera-per-frame"}})
            if (given)
                warn(std::string(name) + " has no effect on a single input");
    // Per-frame cameras are chosen from the particles, which a fixed view projection overrides.
    if (options.cameraPerFrame && !options.request.view.viewProjection.empty())
        warn("--camera-per-frame has no effect with --view-projection");
}
} // namespace

// Order: parse the size, check options and camera, take the memory limit, check the output folder,
// build the scene, choose the camera and parameters, check memory, mesh once, then write demo.obj,
// demo.ply and demo.png. Any exception is turned by reportError into the exit status.
int runDemo(const DemoOptions& options, const std::string& libraryPath)
{
    try
    {
        const SurfaceRequest& request = options.request;
        const Viewport viewport = parseSize(request.view.size);
        checkRequest(request);
        checkCameraOptions(request.view, viewport);
        const std::optional<std::uint64_t> limit = memoryLimit(request);
        const std::string extension = kyformats::lowerExtension(options.outputDir);
        std::error_code error;
        // The error_code form of is_directory doesn't throw; a failed check reads as "not a
        // folder". A missing "out.obj" is refused as a file name, while an existing folder called
        // "out.png" is accepted.
        if (!std::filesystem::is_directory(kyformats::pathFromUtf8(options.outputDir), error) &&
            (kyformats::isMeshExtension(options.outputDir) || extension == ".png"))
            throw UsageError("--output " + options.outputDir +
                             ": names the folder for demo.obj, demo.ply and demo.png, not a file");
        warnAboutViewOptions(request.view, request.reporting);
        // The folder is prepared before meshing, so an unwritable folder fails before the work
        // starts.
        prepareFolder(options.outputDir);
        // The scene is built for the picture's shape, e.g. 1280x720 gives an aspect of about 1.78.
        const double aspect = static_cast<double>(viewport.width) / viewport.height;
        const DemoScene scene = makeDemoScene(aspect);
        // By default the scene's own look-at camera is used. It is replaced by chooseCamera,
        // framing the scene's bounds, only when camera options make the camera not automatic.
        ChosenCamera camera;
        camera.matrix = viewProjection(scene.camera, aspect);
        camera.lookAt = scene.camera;
        if (!cameraIsAutomatic(request.view))
            camera = chooseCamera(request.view, viewport, boundsOf(scene.positions));

        // The scene states its particles' radius as a file would.
        const SurfaceChoice choice = chooseParameters(scene.positions, camera.matrix, viewport, request.surface,
                                                      request.sphereRadius.value_or(scene.particleRadius));
        // The estimate is checked before the library is loaded, so a size too large for memory
        // fails without meshing. The particle count is the number of floats divided by three.
        if (limit)
        {
            FrameFootprint footprint{viewport, choice.cellSize, request.surface.levels.value_or(1),
                                     scene.positions.size() / 3, 0, true};
            const std::uint64_t bytes = estimateFrameBytes(footprint);
            if (bytes > *limit)
                throw std::runtime_error("meshing at " + request.view.size + " needs about " + formatBytes(bytes) +
                                         ", more than the " + formatBytes(*limit) +
                                         (request.maxMemory.empty() ? " available" : " allowed by --max-memory") +
                                         "; use a larger --cell-size or a smaller --size");
        }
        // The surface library is loaded from libraryPath only after every check has passed.
        const SurfaceLibrary library(libraryPath);
        ParticleSurface particleSurface = library.createSurface();
        const MeshedFrame meshed =
            meshFrame(particleSurface.surface(), scene.positions, camera.matrix, viewport, request.surface, choice);
        const kyformats::SurfaceMesh& mesh = meshed.mesh;

        // The camera as option text goes into each mesh file's comment, so the same view can be
        // given again.
        const std::string cameraText = cameraOptions(camera, viewport);
        const std::string obj = joinPath(options.outputDir, "demo.obj");
        const std::string ply = joinPath(options.outputDir, "demo.ply");
        const std::string png = joinPath(options.outputDir, "demo.png");
        kyformats::writeMeshFile(obj, mesh, "camera: " + cameraText);
        kyformats::writeMeshFile(ply, mesh, "camera: " + cameraText);
        // The preview is drawn without the particles, since nullptr is passed in place of
        // positions.
        kyformats::writePngFile(png, viewport.width, viewport.height,
                                renderPreview(mesh, camera.matrix, viewport.width, viewport.height, nullptr));
        // In quiet mode the three files are still written; only the report is left out.
        if (request.reporting.quiet)
            return exitSuccess;
        std::printf("dam-break demo at %d x %d\n", viewport.width, viewport.height);
        std::printf("  %s\n", describeChoice(choice).c_str());
        if (request.reporting.verbose)
            std::printf("  camera: %s\n", cameraText.c_str());
        std::printf("  particles: %zu\n  vertices:  %zu\n  triangles: %zu\n  buildMesh: %.2f ms\n",
                    scene.positions.size() / 3, mesh.vertexCount(), mesh.triangleCount(), meshed.buildMilliseconds);
        std::printf("wrote %s, %s, %s\n", obj.c_str(), ply.c_str(), png.c_str());
        return exitSuccess;
    }
    catch (const std::exception& error)
    {
        return reportError(error);
    }
}

// Every option is checked, the frames are planned, outputs that are also inputs are refused,
// warnings are given and every output folder is prepared, all before the library loads and before
// any frame is read. runFrames then does the work and returns the status.
int runMesh(const MeshOptions& options, const std::string& libraryPath)
{
    try
    {
        RunPlan plan;
        plan.viewport = parseSize(options.request.view.size);
        checkRequest(options.request);
        if (options.stride && *options.stride < 12)
            throw UsageError("--stride must be at least 12 bytes");
        // A raw stride defaults to 12 bytes when --stride is not given.
        plan.load.rawStrideBytes = options.stride.value_or(12);
        plan.load.textColumns = options.columns;
        // --jobs is bounded to 1–1024 here; without it chooseWorkers picks the count later.
        if (options.jobs && (*options.jobs < 1 || *options.jobs > 1024))
            throw UsageError("--jobs must be from 1 to 1024");
        checkCameraOptions(options.request.view, plan.viewport);
        plan.memoryLimit = memoryLimit(options.request);
        // planFrames builds its own plan; only frames and sequence are taken from it. The
        // viewport, load options and memory limit set above stay as they are.
        const RunPlan frames = planFrames(options);
        plan.frames = frames.frames;
        plan.sequence = frames.sequence;

        // No output may be one of the inputs, whatever its spelling.
        std::vector<std::string> inputs;
        std::vector<RunFile> outputs;
        // A set, so a folder shared by many frames is prepared once.
        std::set<std::string> folders;
        for (const FrameTask& frame : plan.frames)
        {
            inputs.push_back(frame.input);
            outputs.push_back({frame.meshPath, "--output"});
            folders.insert(folderOf(frame.meshPath));
            if (!frame.previewPath.empty())
            {
                outputs.push_back({frame.previewPath, "--preview"});
                folders.insert(folderOf(frame.previewPath));
            }
        }
        // Besides refusing clashes, it returns the largest input's size in bytes, which frameBytes
        // later puts into the memory estimate.
        plan.largestInputBytes = refuseOutputsThatAreInputs(inputs, outputs);
        // Warnings come only after every fatal check has passed.
        warnAboutMeshOptions(options, plan);
        // Fail on an unwritable folder before any frame is read.
        for (const std::string& folder : folders)
            prepareFolder(folder);

        const SurfaceLibrary library(libraryPath);
        return runFrames(plan, options, library);
    }
    catch (const std::exception& error)
    {
        return reportError(error);
    }
}

// Reads one particle file and prints what it holds: format, count, skipped points, bounds, radius,
// spacing, attributes and read time. The stride is checked before reading; the unused-option
// warnings come after the load, so they are not shown when the load throws.
int runInfo(const InfoOptions& options)
{
    try
    {
        kyformats::LoadOptions loadOptions;
        loadOptions.rawStrideBytes = options.stride.value_or(12);
        loadOptions.textColumns = options.columns;
        if (loadOptions.rawStrideBytes < 12)
            throw UsageError("--stride must be at least 12 bytes");
        // Only loadParticleFile is timed; the bounds and spacing work after it is not counted.
        const auto start = std::chrono::steady_clock::now();
        const kyformats::ParticleData data = kyformats::loadParticleFile(options.input, loadOptions);
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (options.stride && !isRawInput(options.input))
            warn("--stride has no effect: it is for .raw and .bin inputs");
        if (options.columns && !isTextInput(options.input))
            warn(columnsWithoutText);
        const Bounds bounds = boundsOf(data.positions);
        std::printf("file:       %s\n", options.input.c_str());
        std::printf("format:     %s\n", data.format.c_str());
        std::printf("particles:  %zu\n", data.count());
        if (data.nonFiniteSkipped > 0)
            std::printf("skipped:    %zu with NaN or infinite coordinates\n", data.nonFiniteSkipped);
        // Bounds of a file with no usable points are empty and are left out.
        if (!bounds.empty)
            std::printf("bounds:     (%g, %g, %g) to (%g, %g, %g)\n", bounds.min.x, bounds.min.y, bounds.min.z,
                        bounds.max.x, bounds.max.y, bounds.max.z);
        if (data.radius)
            std::printf("radius:     %g (the spheres' radius)\n", *data.radius);
        else
            std::printf("radius:     not stated\n");
        // The spacing line appears only when an estimate could be made; it is reused from the
        // bounds already computed.
        if (const std::optional<SpacingEstimate> spacing = estimateParticleSpacing(data.positions, &bounds))
            std::printf("spacing:    %g (median nearest-neighbour distance %s, measured in %.2f ms)\n",
                        spacing->medianNearestNeighbour, describeSpacingSample(*spacing).c_str(),
                        spacing->milliseconds);
        std::string attributes;
        // Each attribute is written as name (type), or name (N x type) for several components: a
        // 3-component float "velocity" gives "velocity (3 x float)".
        for (const kyformats::ParticleAttribute& attribute : data.attributes)
            attributes += (attributes.empty() ? "" : ", ") + attribute.name + " (" +
                          (attribute.components == 1 ? "" : std::to_string(attribute.components) + " x ") +
                          attribute.type + ")";
        std::printf("attributes: %s\n", attributes.empty() ? "none" : attributes.c_str());
        std::printf("read in:    %.2f ms\n", milliseconds);
        // A file with no particles is only warned about; the command still exits with success.
        if (data.count() == 0)
            warn(options.input + ": no particles");
        return exitSuccess;
    }
    catch (const std::exception& error)
    {
        return reportError(error);
    }
}

} // namespace kysurface
