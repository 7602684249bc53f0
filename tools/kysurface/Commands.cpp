// The three commands. Every failure becomes one line on standard error that
// names the file involved, and a non-zero exit status; options are checked
// before any work starts, and outputs are written only once a frame is
// complete, so a failed run leaves no partial files behind.

#include "kysurface/Commands.h"

#include "formats/MeshWriters.h"
#include "formats/ParticleFile.h"
#include "formats/PngWriter.h"
#include "host/Camera.h"
#include "host/DemoScene.h"
#include "host/ParticleSpacing.h"
#include "host/Preview.h"
#include "host/SurfaceDefaults.h"
#include "host/SurfaceLibrary.h"
#include "host/SurfacePipeline.h"
#include "kysurface/FrameSequence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <tuple>

namespace kysurface
{
using namespace kyhost;

namespace
{
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bad options; reported like file errors but without a file to name.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

Viewport parseSize(const std::string& text)
{
    Viewport viewport;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &viewport.width, &viewport.height, &extra) != 2)
        throw UsageError("--size " + text + ": expected WIDTHxHEIGHT, e.g. 1280x720");
    if (viewport.width < 16 || viewport.height < 16 || viewport.width > 16384 || viewport.height > 16384)
        throw UsageError("--size " + text + ": width and height must be from 16 to 16384");
    return viewport;
}

Vec3 vectorOption(const std::vector<double>& values, const char* name)
{
    if (values.size() != 3)
        throw UsageError(std::string(name) + ": expected three numbers X,Y,Z");
    for (double v : values)
        if (!std::isfinite(v))
            throw UsageError(std::string(name) + ": numbers must be finite");
    return {values[0], values[1], values[2]};
}

void checkSurfaceOptions(const SurfaceOptions& options)
{
    if (options.cellSize && !(*options.cellSize > 0 && std::isfinite(*options.cellSize)))
        throw UsageError("--cell-size must be a positive number of pixels");
    if (options.particleRadius && !(*options.particleRadius > 0 && std::isfinite(*options.particleRadius)))
        throw UsageError("--particle-radius must be a positive number");
    if (options.depthBias && !(std::abs(*options.depthBias) <= 10))
        throw UsageError("--depth-bias must be a number of particle radii from -10 to 10");
    if (options.levels && *options.levels > 10)
        throw UsageError("--levels must be from 0 to 10");
    if (options.winding != "ccw" && options.winding != "cw")
        throw UsageError("--winding must be ccw or cw");
}

// The camera for a frame whose particles span `bounds`: the automatic framing,
// with any look-at option replacing its part, or the explicit matrix.
Matrix chooseCamera(const ViewOptions& options, const Viewport& viewport, const Bounds& bounds)
{
    if (!options.viewProjection.empty())
    {
        if (options.viewProjection.size() != 16)
            throw UsageError("--view-projection: expected 16 numbers, found " +
                             std::to_string(options.viewProjection.size()));
        Matrix m;
        for (int k = 0; k < 16; ++k)
        {
            if (!std::isfinite(options.viewProjection[k]))
                throw UsageError("--view-projection: numbers must be finite");
            m[k] = options.viewProjection[k];
        }
        return m;
    }
    const double aspect = static_cast<double>(viewport.width) / viewport.height;
    const double fov = options.fov.value_or(45.0);
    if (!(fov > 0 && fov < 180))
        throw UsageError("--fov must be between 0 and 180 degrees");
    LookAt camera = frameBounds(bounds, aspect, fov);
    const bool moved = !options.eye.empty() || !options.target.empty();
    if (!options.eye.empty())
        camera.eye = vectorOption(options.eye, "--eye");
    if (!options.target.empty())
        camera.target = vectorOption(options.target, "--target");
    if (!options.up.empty())
        camera.up = vectorOption(options.up, "--up");
    const Vec3 forward = camera.target - camera.eye;
    if (dot(forward, forward) == 0)
        throw UsageError("--eye and --target must differ");
    if (dot(cross(normalized(forward), normalized(camera.up)), cross(normalized(forward), normalized(camera.up))) < 1e-12)
        throw UsageError("--up must not be parallel to the viewing direction");
    if (moved)
    {
        // Depth range around the particles as seen from the new eye.
        const Vec3 center = bounds.empty ? camera.target : (bounds.min + bounds.max) * 0.5;
        const double radius = bounds.empty ? 1.0 : std::sqrt(dot(bounds.max - center, bounds.max - center));
        const double distance = std::sqrt(dot(center - camera.eye, center - camera.eye));
        camera.farPlane = distance + 1.5 * radius + 1e-3;
        camera.nearPlane = std::max(distance - 1.5 * radius, camera.farPlane * 1e-3);
    }
    if (options.nearPlane)
        camera.nearPlane = *options.nearPlane;
    if (options.farPlane)
        camera.farPlane = *options.farPlane;
    if (!(camera.nearPlane > 0) || !(camera.farPlane > camera.nearPlane))
        throw UsageError("--near and --far must satisfy 0 < near < far");
    return viewProjection(camera, aspect);
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder == "." || (!name.empty() && name[0] == '/'))
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withExtension(const std::string& name, const std::string& extension)
{
    const std::size_t dot = name.find_last_of('.');
    return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + extension;
}

// Creates the folder (and its parents) when missing, and fails early when
// it can't be written.
void prepareFolder(const std::string& folder)
{
    std::string partial;
    std::size_t i = 0;
    while (i != std::string::npos)
    {
        i = folder.find('/', i + 1);
        partial = folder.substr(0, i);
        if (!partial.empty())
            mkdir(partial.c_str(), 0777);
    }
    struct stat info{};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::runtime_error(folder + ": output folder does not exist and cannot be created");
    if (access(folder.c_str(), W_OK) != 0)
        throw std::runtime_error(folder + ": output folder is not writable");
}

void warn(const std::string& message)
{
    std::fprintf(stderr, "kysurface: warning: %s\n", message.c_str());
}

kyformats::ParticleData load(const std::string& path, std::size_t stride, double& milliseconds)
{
    const auto start = Clock::now();
    kyformats::LoadOptions loadOptions;
    loadOptions.rawStrideBytes = stride;
    kyformats::ParticleData data = kyformats::loadParticleFile(path, loadOptions);
    milliseconds = millisecondsSince(start);
    if (data.nonFiniteSkipped > 0)
        warn(path + ": skipped " + std::to_string(data.nonFiniteSkipped) + " particle" +
             (data.nonFiniteSkipped == 1 ? "" : "s") + " with NaN or infinite coordinates");
    return data;
}

class ProgressLine
{
public:
    ProgressLine(std::size_t total, bool enabled) : total(total), enabled(enabled && isatty(STDERR_FILENO)) {}

    void update(std::size_t done)
    {
        if (!enabled)
            return;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        const double left = rate > 0 ? (total - done) / rate : 0;
        std::fprintf(stderr, "\rframe %zu of %zu  %.1f frames/s  %.0f s left   ", done, total, rate, left);
        std::fflush(stderr);
    }

    void finish()
    {
        if (enabled)
            std::fprintf(stderr, "\n");
    }

private:
    std::size_t total;
    bool enabled;
    Clock::time_point start = Clock::now();
};

int reportError(const std::exception& error)
{
    std::fprintf(stderr, "kysurface: %s\n", error.what());
    return dynamic_cast<const UsageError*>(&error) ? 2 : 1;
}
} // namespace

int runDemo(const DemoOptions& options, const std::string& libraryPath)
{
    try
    {
        const Viewport viewport = parseSize(options.view.size);
        checkSurfaceOptions(options.surface);
        prepareFolder(options.outputDir);
        const DemoScene scene = makeDemoScene(static_cast<double>(viewport.width) / viewport.height);
        ViewOptions view = options.view;
        Matrix camera = viewProjection(scene.camera, static_cast<double>(viewport.width) / viewport.height);
        if (!view.viewProjection.empty() || !view.eye.empty() || !view.target.empty() || view.fov)
            camera = chooseCamera(view, viewport, boundsOf(scene.positions));

        SurfaceLibrary library(libraryPath);
        KyExtensionParticleSurface& surface = library.surface();
        // The scene states its particles' radius as a file would.
        const SurfaceChoice choice =
            chooseParameters(scene.positions, camera, viewport, options.surface, scene.particleRadius);
        const MeshedFrame meshed = meshFrame(surface, scene.positions, camera, viewport, options.surface, choice);
        const kyformats::SurfaceMesh& mesh = meshed.mesh;

        const std::string obj = joinPath(options.outputDir, "demo.obj");
        const std::string ply = joinPath(options.outputDir, "demo.ply");
        const std::string png = joinPath(options.outputDir, "demo.png");
        kyformats::writeMeshFile(obj, mesh);
        kyformats::writeMeshFile(ply, mesh);
        kyformats::writePngFile(png, viewport.width, viewport.height,
                                renderPreview(mesh, camera, viewport.width, viewport.height, nullptr));
        std::printf("dam-break demo at %d x %d\n", viewport.width, viewport.height);
        std::printf("  %s\n", describeChoice(choice).c_str());
        std::printf("  particles: %zu\n  vertices:  %zu\n  triangles: %zu\n  buildMesh: %.2f ms\n",
                    scene.positions.size() / 3, mesh.vertexCount(), mesh.triangleCount(), meshed.buildMilliseconds);
        std::printf("wrote %s, %s, %s\n", obj.c_str(), ply.c_str(), png.c_str());
        return 0;
    }
    catch (const std::exception& error)
    {
        return reportError(error);
    }
}

int runMesh(const MeshOptions& options, const std::string& libraryPath)
{
    try
    {
        const Viewport viewport = parseSize(options.view.size);
        checkSurfaceOptions(options.surface);
        if (options.stride < 12)
            throw UsageError("--stride must be at least 12 bytes");
        // Reject bad camera options before reading anything; the automatic
        // target isn't known yet, so eye and target are compared only when
        // both are given.
        if (options.view.eye.empty() || options.view.target.empty())
        {
            ViewOptions check = options.view;
            check.eye.clear();
            check.target.clear();
            chooseCamera(check, viewport, Bounds{});
            for (const auto& [values, name] : {std::pair{&options.view.eye, "--eye"}, {&options.view.target, "--target"}})
                if (!values->empty())
                    vectorOption(*values, name);
        }
        else
            chooseCamera(options.view, viewport, Bounds{});
        const std::optional<FramePattern> inputPattern = parseFramePattern(options.input);
        if (!inputPattern && !options.frames.empty())
            throw UsageError(options.input + ": --frames needs {} in the input name for the frame number");
        if (inputPattern && options.frames.empty())
            throw UsageError(options.input + ": a frame pattern needs --frames FIRST-LAST");
        if (!kyformats::isParticleExtension(inputPattern ? inputPattern->suffix : options.input))
            throw std::runtime_error(options.input + ": unknown particle file extension (expected one of " +
                                     kyformats::supportedParticleExtensions() + ")");

        // Output names: a pattern for sequences, a plain name for one file.
        std::string output = options.output;
        if (output.empty())
            output = withExtension(baseName(options.input), ".obj");
        if (!kyformats::isMeshExtension(output))
            throw UsageError("--output " + output + ": the mesh format comes from the extension, .obj or .ply");
        if (!options.preview.empty() && withExtension(options.preview, ".png") != options.preview)
            throw UsageError("--preview " + options.preview + ": expected a .png name");
        std::optional<FramePattern> outputPattern, previewPattern;
        long first = 0, last = 0;
        if (inputPattern)
        {
            std::tie(first, last) = parseFrameRange(options.frames);
            outputPattern = parseFramePattern(output);
            if (!outputPattern)
                throw UsageError("--output " + output + ": a sequence needs {} in the output name");
            if (!options.preview.empty())
            {
                previewPattern = parseFramePattern(options.preview);
                if (!previewPattern)
                    throw UsageError("--preview " + options.preview + ": a sequence needs {} in the picture name");
            }
        }
        const std::string outputDir = options.outputDir.empty() ? "." : options.outputDir;
        const auto outputPath = [&](const std::optional<FramePattern>& pattern, const std::string& name, long frame) {
            return joinPath(outputDir, pattern ? frameName(*pattern, frame) : name);
        };
        // Fail on an unwritable folder before any frame is read.
        prepareFolder(folderOf(outputPath(outputPattern, output, first)));
        if (!options.preview.empty())
            prepareFolder(folderOf(outputPath(previewPattern, options.preview, first)));

        SurfaceLibrary library(libraryPath);
        KyExtensionParticleSurface& surface = library.surface();
        const std::size_t total = static_cast<std::size_t>(last - first + 1);
        ProgressLine progress(total, inputPattern && !options.reporting.quiet && !options.reporting.verbose);
        std::optional<Matrix> camera;
        std::optional<SurfaceChoice> choice;
        for (long frame = first; frame <= last; ++frame)
        {
            const std::string input = inputPattern ? frameName(*inputPattern, frame) : options.input;
            double readMilliseconds = 0;
            const kyformats::ParticleData data = load(input, options.stride, readMilliseconds);
            if (!camera)
            {
                // One camera and one choice of scales for the whole sequence,
                // from its first frame, so the surface doesn't flicker.
                camera = chooseCamera(options.view, viewport, boundsOf(data.positions));
                choice = chooseParameters(data.positions, *camera, viewport, options.surface, data.radius);
                if (choice->radiusSource == "fallback" && !options.reporting.quiet)
                {
                    char radius[32];
                    std::snprintf(radius, sizeof radius, "%g", fallbackRadius);
                    warn(input + ": too few distinct particles to measure their spacing; using radius " + radius +
                         " (set --particle-radius)");
                }
                if (options.reporting.verbose)
                    std::printf("%s\n", describeChoice(*choice).c_str());
            }
            const MeshedFrame meshed = meshFrame(surface, data.positions, *camera, viewport, options.surface, *choice);
            const kyformats::SurfaceMesh& mesh = meshed.mesh;
            const double buildMilliseconds = meshed.buildMilliseconds;

            const std::string meshPath = outputPath(outputPattern, output, frame);
            kyformats::writeMeshFile(meshPath, mesh);
            std::string previewPath;
            if (!options.preview.empty())
            {
                previewPath = outputPath(previewPattern, options.preview, frame);
                kyformats::writePngFile(previewPath, viewport.width, viewport.height,
                                        renderPreview(mesh, *camera, viewport.width, viewport.height,
                                                      options.previewParticles ? &data.positions : nullptr));
            }
            if (options.reporting.verbose)
                std::printf("%s: %zu particles, read %.2f ms; %zu vertices, %zu triangles, buildMesh %.2f ms -> %s%s%s\n",
                            input.c_str(), data.count(), readMilliseconds, mesh.vertexCount(), mesh.triangleCount(),
                            buildMilliseconds, meshPath.c_str(), previewPath.empty() ? "" : ", ", previewPath.c_str());
            else if (!inputPattern && !options.reporting.quiet)
                std::printf("wrote %s (%zu vertices, %zu triangles)%s%s\n", meshPath.c_str(), mesh.vertexCount(),
                            mesh.triangleCount(), previewPath.empty() ? "" : " and ", previewPath.c_str());
            progress.update(static_cast<std::size_t>(frame - first + 1));
        }
        progress.finish();
        if (inputPattern && !options.reporting.quiet && !options.reporting.verbose)
            std::printf("wrote %zu meshes into %s\n", total, outputDir.c_str());
        return 0;
    }
    catch (const std::exception& error)
    {
        return reportError(error);
    }
}

int runInfo(const InfoOptions& options)
{
    try
    {
        double milliseconds = 0;
        const kyformats::ParticleData data = load(options.input, options.stride, milliseconds);
        const Bounds bounds = boundsOf(data.positions);
        std::printf("file:       %s\n", options.input.c_str());
        std::printf("format:     %s\n", data.format.c_str());
        std::printf("particles:  %zu\n", data.count());
        if (data.nonFiniteSkipped > 0)
            std::printf("skipped:    %zu with NaN or infinite coordinates\n", data.nonFiniteSkipped);
        if (!bounds.empty)
            std::printf("bounds:     (%g, %g, %g) to (%g, %g, %g)\n", bounds.min.x, bounds.min.y, bounds.min.z,
                        bounds.max.x, bounds.max.y, bounds.max.z);
        if (data.radius)
            std::printf("radius:     %g\n", *data.radius);
        else
            std::printf("radius:     not stated\n");
        if (const std::optional<SpacingEstimate> spacing = estimateParticleSpacing(data.positions))
            std::printf("spacing:    %g (median nearest-neighbour distance, measured in %.2f ms)\n", spacing->medianNearestNeighbour, spacing->milliseconds);
        std::string attributes;
        for (const kyformats::ParticleAttribute& attribute : data.attributes)
            attributes += (attributes.empty() ? "" : ", ") + attribute.name + " (" +
                          (attribute.components == 1 ? "" : std::to_string(attribute.components) + " x ") +
                          attribute.type + ")";
        std::printf("attributes: %s\n", attributes.empty() ? "none" : attributes.c_str());
        std::printf("read in:    %.2f ms\n", milliseconds);
        return 0;
    }
    catch (const std::exception& error)
    {
        return reportError(error);
    }
}

} // namespace kysurface
