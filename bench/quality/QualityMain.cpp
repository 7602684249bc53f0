// The quality benchmark: each real frame of the shared data folder and the
// demo scene, meshed as kysurface writes it through kysurface's camera,
// against two world-space surfaces of the same particles (OpenVDB: the union
// of spheres of the radius the particles were simulated with, and the smooth
// sphere rasterisation). Twice per scene: with kysurface's defaults before
// the cut at depth jumps and the spray's radius ("before"), and with today's
// ("after"). Writes a markdown table, one picture per scene, and for three
// scenes the meshes seen from 60 degrees beside the camera.
//
//   KyQuality [--table FILE] [--pictures FOLDER] [--sweep | --try SETTINGS... | --footprints NAME]
//
// --sweep instead tries a range of kysurface's default factors and prints,
// for each, the worst scene's figures; that is how the defaults were chosen.
// --try prints every scene's figures for the given settings, each one
// argument such as "rf=0.9 blur=1 bias=-0.1" (see parseTrial).
// --footprints prints, for the scenes whose name contains NAME, what a
// pixel-exact clip of the mesh to the particles' own discs could reach at
// best (see footprintBounds).

#include "MeshImages.h"
#include "OpenVdbSurface.h"

#include "formats/ParticleFile.h"
#include "formats/PngWriter.h"
#include "host/Camera.h"
#include "host/DemoScene.h"
#include "host/Orientation.h"
#include "host/Preview.h"
#include "host/DepthJumpCut.h"
#include "host/SurfaceDefaults.h"
#include "host/SurfacePipeline.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using kyhost::Matrix;

constexpr int width = 1280, height = 720;
constexpr int pictureScale = 6; // pictures are 1/6 of the viewport per side
constexpr float simulatedRadius = 0.025f; // the radius the shared frames were simulated with
constexpr int buildRepetitions = 5;

struct Scene
{
    std::string name;
    std::vector<float> positions;
    Matrix camera;
    float radius; // the particles' stated radius: the reference's and "before"'s
    bool spray;   // too sparse to be a surface; exempt from the goals
    kyhost::LookAt lookAt;
};

std::vector<Scene> loadScenes()
{
    std::vector<Scene> scenes;
    const std::string folder = KYQUALITY_PARTICLE_DATA;
    std::vector<std::string> names;
    if (DIR* directory = opendir(folder.c_str()))
    {
        while (const dirent* entry = readdir(directory))
            if (kyformats::isParticleExtension(entry->d_name))
                names.push_back(entry->d_name);
        closedir(directory);
    }
    std::sort(names.begin(), names.end());
    const double aspect = double(width) / height;
    for (const std::string& name : names)
    {
        Scene scene;
        scene.name = name.substr(0, name.rfind('.'));
        scene.positions = kyformats::loadParticleFile(folder + "/" + name).positions;
        scene.lookAt = kyhost::frameBounds(kyhost::boundsOf(scene.positions), aspect);
        scene.camera = kyhost::viewProjection(scene.lookAt, aspect);
        scene.radius = simulatedRadius;
        scene.spray = scene.positions.size() < 1000;
        scenes.push_back(std::move(scene));
    }
    kyhost::DemoScene demo = kyhost::makeDemoScene(aspect);
    scenes.push_back({"demo", std::move(demo.positions), kyhost::viewProjection(demo.camera, aspect),
                      demo.particleRadius, false, demo.camera});
    return scenes;
}

class Library
{
public:
    Library()
        : surface(static_cast<KyExtensionParticleSurface*>(getKyExtension(KY_EXTENSION_PARTICLE_SURFACE)))
    {
    }
    ~Library() { releaseKyExtension(surface); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The mesh exactly as kysurface writes it (kyhost::meshFrame), and the
    // fastest of a few times of buildMesh and the tool's steps together.
    kyformats::SurfaceMesh build(const Scene& scene, const kyhost::SurfaceOptions& options,
                                 const kyhost::SurfaceChoice& choice, double& milliseconds)
    {
        milliseconds = INFINITY;
        kyhost::MeshedFrame frame;
        for (int repetition = 0; repetition < buildRepetitions; ++repetition)
        {
            frame = kyhost::meshFrame(*surface, scene.positions, scene.camera, kyhost::Viewport{width, height},
                                      options, choice);
            milliseconds = std::min(milliseconds, frame.buildMilliseconds + frame.stepsMilliseconds);
        }
        return std::move(frame.mesh);
    }

private:
    KyExtensionParticleSurface* surface;
};

// Triangles that stand along the lines of sight: those whose depth extent
// exceeds the library's jump (walls from other views), and those seen within
// five degrees of edge-on.
struct Walls
{
    std::size_t acrossJumps = 0, edgeOn = 0;
};

Walls countWalls(const kyformats::SurfaceMesh& mesh, const Matrix& camera, double libraryRadius)
{
    Walls walls;
    const kyhost::Viewer viewer = kyhost::viewerOf(camera);
    const double edgeOnSine = std::sin(5.0 * M_PI / 180.0);
    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
    {
        if (kyhost::depthExtent(mesh, camera, t) > kyhost::depthJumpRadii * libraryRadius)
            ++walls.acrossJumps;
        kyhost::Vec3 corner[3];
        for (int k = 0; k < 3; ++k)
        {
            const float* q = &mesh.positions[3 * std::size_t(mesh.indices[3 * t + k])];
            corner[k] = {q[0], q[1], q[2]};
        }
        const kyhost::Vec3 normal = kyhost::cross(corner[1] - corner[0], corner[2] - corner[0]);
        const double length = std::sqrt(kyhost::dot(normal, normal));
        if (!(length > 0))
            continue;
        const kyhost::Vec3 centre = (corner[0] + corner[1] + corner[2]) * (1.0 / 3.0);
        const kyhost::Vec3 sight = kyhost::towardViewer(viewer, centre);
        if (std::abs(kyhost::dot(normal, sight)) / length < edgeOnSine)
            ++walls.edgeOn;
    }
    return walls;
}

struct Result
{
    float radius = 0, cellSize = 0;
    double milliseconds = 0; // buildMesh and the tool's steps
    kyquality::Comparison comparison, smoothComparison;
    std::size_t closedHoles = 0; // holes the reference covers
    double largestClosedHoleCells = 0;
    Walls walls;
    kyformats::SurfaceMesh mesh;
};

struct References
{
    kyquality::MeshImage spheres, smoothSpheres;
};

Result measure(Library& library, const Scene& scene, const kyhost::SurfaceOptions& options,
               const kyhost::SurfaceChoice& choice, const References& references)
{
    Result result;
    result.radius = choice.particleRadius;
    result.cellSize = choice.cellSize;
    result.mesh = library.build(scene, options, choice, result.milliseconds);
    const kyquality::MeshImage image = kyquality::rasterise(result.mesh, scene.camera, width, height);
    result.comparison = kyquality::compare(image, references.spheres, scene.radius);
    if (!references.smoothSpheres.covered.empty())
        result.smoothComparison = kyquality::compare(image, references.smoothSpheres, scene.radius);
    for (const kyquality::Hole& hole : result.comparison.holes)
        if (hole.referenceCovered > 0.5)
        {
            ++result.closedHoles;
            result.largestClosedHoleCells =
                std::max(result.largestClosedHoleCells, double(hole.pixels) / (double(choice.cellSize) * choice.cellSize));
        }
    result.walls = countWalls(result.mesh, scene.camera, choice.particleRadius);
    return result;
}

// The camera turned 60 degrees about the vertical through its target, to
// look at the side of the mesh the camera never sees.
Matrix besideCamera(const kyhost::LookAt& camera)
{
    kyhost::LookAt side = camera;
    const kyhost::Vec3 offset = camera.eye - camera.target;
    const double angle = 60.0 * M_PI / 180.0;
    side.eye = camera.target + kyhost::Vec3{offset.x * std::cos(angle) + offset.z * std::sin(angle), offset.y,
                                            -offset.x * std::sin(angle) + offset.z * std::cos(angle)};
    return kyhost::viewProjection(side, double(width) / height);
}

std::vector<std::uint8_t> downscale(const std::vector<std::uint8_t>& rgb)
{
    const int w = width / pictureScale, h = height / pictureScale;
    std::vector<std::uint8_t> out(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
            {
                int sum = 0;
                for (int dy = 0; dy < pictureScale; ++dy)
                    for (int dx = 0; dx < pictureScale; ++dx)
                        sum += rgb[((std::size_t(y) * pictureScale + dy) * width + x * pictureScale + dx) * 3 + c];
                out[(std::size_t(y) * w + x) * 3 + c] = std::uint8_t(sum / (pictureScale * pictureScale));
            }
    return out;
}

// Where the two silhouettes differ: grey both, blue the library only,
// orange the reference only, red the library's holes.
std::vector<std::uint8_t> differencePicture(const kyquality::MeshImage& mesh, const kyquality::MeshImage& reference,
                                            const kyquality::Comparison& comparison)
{
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (std::size_t p = 0; p < mesh.covered.size(); ++p)
    {
        std::uint8_t colour[3] = {40, 40, 44};
        if (comparison.enclosed[p])
            colour[0] = 255, colour[1] = 20, colour[2] = 20;
        else if (mesh.covered[p] && reference.covered[p])
            colour[0] = colour[1] = colour[2] = 170;
        else if (mesh.covered[p])
            colour[0] = 60, colour[1] = 120, colour[2] = 255;
        else if (reference.covered[p])
            colour[0] = 255, colour[1] = 160, colour[2] = 30;
        std::memcpy(&rgb[p * 3], colour, 3);
    }
    return rgb;
}

void writePicture(const std::string& path, const std::vector<std::vector<std::uint8_t>>& panels)
{
    const int w = width / pictureScale, h = height / pictureScale, gap = 2;
    const int total = int(panels.size()) * w + (int(panels.size()) - 1) * gap;
    std::vector<std::uint8_t> rgb(std::size_t(total) * h * 3, 255);
    for (std::size_t k = 0; k < panels.size(); ++k)
        for (int y = 0; y < h; ++y)
            std::memcpy(&rgb[(std::size_t(y) * total + k * (w + gap)) * 3], &panels[k][std::size_t(y) * w * 3], w * 3);
    kyformats::writePngFile(path, total, h, rgb);
}

std::string row(const Scene& scene, const Result& r, double peerMilliseconds)
{
    char text[640];
    std::snprintf(text, sizeof text,
                  "| %s%s | %zu | %.4g | %.3g | %.3f | %.2f | %+.2f | %.2f | %.2f | %+.2f | %zu | %zu | %.2f | %zu | "
                  "%zu | %.2f | %.0f |",
                  scene.name.c_str(), scene.spray ? " (spray)" : "", scene.positions.size() / 3, r.radius,
                  r.cellSize, r.comparison.intersectionOverUnion, r.comparison.medianDepth,
                  r.comparison.medianSignedDepth, r.comparison.depth95, r.smoothComparison.medianDepth,
                  r.smoothComparison.medianSignedDepth, r.comparison.holes.size(), r.closedHoles,
                  r.largestClosedHoleCells, r.walls.acrossJumps, r.walls.edgeOn, r.milliseconds,
                  peerMilliseconds / r.milliseconds);
    return text;
}

const char* tableHeader =
    "| scene | particles | radius | cell | IoU | depth median | signed | depth p95 | smooth: median | smooth: signed | "
    "holes | closed by peer | largest (cells) | walls | edge-on | ms | peer / ms |\n"
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";

// The choice kysurface makes for a scene: its defaults, from the data (the
// demo states its radius as a file would; the shared frames state none).
kyhost::SurfaceChoice defaultChoice(const Scene& scene, const kyhost::SurfaceOptions& options)
{
    return kyhost::chooseParameters(scene.positions, scene.camera, kyhost::Viewport{width, height}, options,
                                    scene.name == "demo" ? std::optional<float>(scene.radius) : std::nullopt);
}

// kysurface before the cut at depth jumps and the spray's radius: the radius
// from the measured spacing (or 1.41 x the stated radius when larger), the
// depth jumps kept, the mesh moved 0.2 radii away along the lines of sight.
kyhost::SurfaceChoice previousChoice(const Scene& scene, kyhost::SurfaceOptions& options)
{
    const kyhost::SurfaceChoice measured = kyhost::chooseSurfaceParameters(
        scene.positions, scene.camera, width, std::nullopt, std::nullopt, std::nullopt);
    double radius = measured.spacing.value_or(kyhost::fallbackRadius) * kyhost::radiusPerSpacing;
    if (scene.name == "demo")
        radius = std::max(radius, kyhost::radiusPerStatedRadius * scene.radius);
    kyhost::SurfaceOptions previous = options;
    previous.particleRadius = float(radius);
    previous.keepDepthJumps = true;
    options = previous;
    kyhost::SurfaceChoice choice = kyhost::chooseParameters(scene.positions, scene.camera,
                                                            kyhost::Viewport{width, height}, previous, std::nullopt);
    const double cell = std::clamp(*choice.screenRadius / kyhost::cellsPerScreenRadius, kyhost::smallestCell,
                                   kyhost::largestCell);
    choice.cellSize = float(std::round(cell * 100.0) / 100.0);
    choice.depthBias = -0.2;
    choice.depthBiasLeastCosine = 1.0;
    return choice;
}

// "rf=1 cf=2 blur=0 smooth=2 levels=1 bias=-0.15 cos=0.4 keep=0": kysurface's
// defaults with the named values changed; rf scales the default radius, cos
// is the depth bias's least cosine (1: along the lines of sight alone).
struct Trial
{
    double radiusFactor = 1;
    std::optional<double> cellsPerScreenRadius; // the choice's own when not given
    double leastCosine = kyhost::defaultDepthBiasLeastCosine;
    kyhost::SurfaceOptions options;
};

Trial parseTrial(const std::string& text)
{
    Trial trial;
    std::size_t at = 0;
    while (at < text.size())
    {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = item.substr(0, equals);
        const double value = std::atof(item.c_str() + equals + 1);
        if (key == "rf")
            trial.radiusFactor = value;
        else if (key == "cf")
            trial.cellsPerScreenRadius = value;
        else if (key == "blur")
            trial.options.depthBlurPasses = unsigned(value);
        else if (key == "smooth")
            trial.options.smoothingPasses = unsigned(value);
        else if (key == "levels")
            trial.options.levels = unsigned(value);
        else if (key == "bias")
            trial.options.depthBias = value;
        else if (key == "cos")
            trial.leastCosine = value;
        else if (key == "keep")
            trial.options.keepDepthJumps = value != 0;
    }
    return trial;
}

References referencesOf(const Scene& scene, double& peerMilliseconds)
{
    const kyquality::WorldSurface peer = kyquality::meshWithOpenVdb(scene.positions, scene.radius, 1);
    peerMilliseconds = peer.milliseconds;
    const kyquality::WorldSurface smooth = kyquality::meshSmoothSpheresWithOpenVdb(scene.positions, scene.radius, 4);
    return {kyquality::rasterise(peer.mesh, scene.camera, width, height),
            kyquality::rasterise(smooth.mesh, scene.camera, width, height)};
}

// Runs each trial on every scene; prints, per trial, the worst figures over
// the scenes the goals hold for (all but the spray) and how many meet the
// IoU and depth goals, with perScene every scene's figures as well.
int explore(const std::vector<Scene>& scenes, const std::vector<std::string>& trials, bool perScene)
{
    Library library;
    std::vector<References> references;
    std::vector<double> peerMilliseconds(scenes.size());
    for (std::size_t s = 0; s < scenes.size(); ++s)
        references.push_back(referencesOf(scenes[s], peerMilliseconds[s]));
    std::printf("trial | all but the spray: worst IoU, worst |depth| median, worst smooth median, largest closed "
                "hole (cells), walls, slowest peer/ms, scenes with IoU >= 0.95, with median <= 0.5 (of %zu)\n",
                std::size_t(std::count_if(scenes.begin(), scenes.end(), [](const Scene& s) { return !s.spray; })));
    for (const std::string& text : trials)
    {
        const Trial trial = parseTrial(text);
        double worstIou = 1, worstMedian = 0, worstSmooth = 0, largestHole = 0, slowest = INFINITY;
        std::size_t walls = 0;
        int iouMet = 0, medianMet = 0;
        for (std::size_t s = 0; s < scenes.size(); ++s)
        {
            kyhost::SurfaceChoice choice = defaultChoice(scenes[s], trial.options);
            choice.particleRadius = float(choice.particleRadius * trial.radiusFactor);
            choice.depthBiasLeastCosine = trial.leastCosine;
            const double screen =
                kyhost::medianScreenRadius(scenes[s].positions, scenes[s].camera, width, choice.particleRadius)
                    .value_or(15);
            const double cellsPerRadius =
                trial.cellsPerScreenRadius.value_or(choice.cellsPerRadius > 0 ? choice.cellsPerRadius
                                                                              : kyhost::cellsPerScreenRadius);
            const double cell = std::clamp(screen / cellsPerRadius, kyhost::smallestCell, kyhost::largestCell);
            choice.cellSize = float(std::round(cell * 100) / 100);
            const Result r = measure(library, scenes[s], trial.options, choice, references[s]);
            const double speed = peerMilliseconds[s] / r.milliseconds;
            if (perScene)
                std::printf("  %-44s radius %.4g cell %.3g | IoU %.3f |depth| median %.2f signed %+.2f p95 %.2f | "
                            "smooth %.2f %+.2f | holes %zu closed %zu largest %.2f | walls %zu edge-on %zu | "
                            "%.2f ms x%.0f\n",
                            scenes[s].name.c_str(), choice.particleRadius, choice.cellSize,
                            r.comparison.intersectionOverUnion, r.comparison.medianDepth,
                            r.comparison.medianSignedDepth, r.comparison.depth95, r.smoothComparison.medianDepth,
                            r.smoothComparison.medianSignedDepth, r.comparison.holes.size(), r.closedHoles,
                            r.largestClosedHoleCells, r.walls.acrossJumps, r.walls.edgeOn, r.milliseconds, speed);
            walls += r.walls.acrossJumps;
            if (scenes[s].spray)
                continue;
            worstIou = std::min(worstIou, r.comparison.intersectionOverUnion);
            worstMedian = std::max(worstMedian, r.comparison.medianDepth);
            worstSmooth = std::max(worstSmooth, r.smoothComparison.medianDepth);
            largestHole = std::max(largestHole, r.largestClosedHoleCells);
            slowest = std::min(slowest, speed);
            iouMet += r.comparison.intersectionOverUnion >= 0.95;
            medianMet += r.comparison.medianDepth <= 0.5;
        }
        std::printf("%s | %.3f %.2f %.2f %.2f %zu %.0f %d %d\n", text.c_str(), worstIou, worstMedian, worstSmooth,
                    largestHole, walls, slowest, iouMet, medianMet);
        std::fflush(stdout);
    }
    return 0;
}

// The range the defaults were chosen from.
std::vector<std::string> sweepTrials()
{
    std::vector<std::string> trials;
    char text[128];
    for (double radiusFactor : {0.9, 1.0, 1.1})
        for (double cellFactor : {1.5, 2.0, 3.0})
        {
            std::snprintf(text, sizeof text, "rf=%g cf=%g", radiusFactor, cellFactor);
            trials.push_back(text);
        }
    for (int blur : {0, 1, 2})
        for (double bias : {0.0, -0.1, -0.2, -0.3})
        {
            std::snprintf(text, sizeof text, "blur=%d bias=%g", blur, bias);
            trials.push_back(text);
        }
    for (double leastCosine : {0.3, 0.4, 0.6, 1.0})
        for (double bias : {-0.12, -0.15, -0.18, -0.2})
        {
            std::snprintf(text, sizeof text, "bias=%g cos=%g", bias, leastCosine);
            trials.push_back(text);
        }
    for (int smoothing : {0, 1, 3})
    {
        std::snprintf(text, sizeof text, "smooth=%d", smoothing);
        trials.push_back(text);
    }
    for (int levels : {1, 2, 3})
    {
        std::snprintf(text, sizeof text, "levels=%d", levels);
        trials.push_back(text);
    }
    return trials;
}

// Coverage by the particles' own discs on the screen, pixel-exact: a pixel is
// covered when it lies inside one particle's disc (`discPerRadius` times the
// library radius, projected as the library projects its splat radius), or
// inside two discs each grown by `closing` of its radius, which closes gaps
// narrower than about twice that between two particles.
std::vector<std::uint8_t> discCoverage(const Scene& scene, double libraryRadius, double discPerRadius, double closing)
{
    const Matrix& m = scene.camera;
    const double xScale = std::sqrt(double(m[0]) * m[0] + double(m[4]) * m[4] + double(m[8]) * m[8]);
    const std::size_t pixels = std::size_t(width) * height;
    std::vector<float> inside(pixels, -INFINITY), grownFirst(pixels, -INFINITY), grownSecond(pixels, -INFINITY);
    for (std::size_t i = 0; i + 2 < scene.positions.size(); i += 3)
    {
        const float* p = &scene.positions[i];
        const double cx = p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12];
        const double cy = p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13];
        const double cw = p[0] * m[3] + p[1] * m[7] + p[2] * m[11] + m[15];
        if (!(cw > 0) || std::abs(cx / cw) > 1.1 || std::abs(cy / cw) > 1.1)
            continue;
        const double x = (cx / cw + 1) * 0.5 * width, y = (1 - (cy / cw + 1) * 0.5) * height; // pixels, y down
        const double radius = 0.5 * width * discPerRadius * libraryRadius * xScale / cw;
        const double grown = radius * (1 + closing);
        const int x0 = std::max(0, int(x - grown) - 1), x1 = std::min(width - 1, int(x + grown) + 1);
        const int y0 = std::max(0, int(y - grown) - 1), y1 = std::min(height - 1, int(y + grown) + 1);
        for (int py = y0; py <= y1; ++py)
            for (int px = x0; px <= x1; ++px)
            {
                const std::size_t at = std::size_t(py) * width + px;
                const double distance = std::hypot(px + 0.5 - x, py + 0.5 - y);
                inside[at] = std::max(inside[at], float(radius - distance));
                const float reach = float(grown - distance);
                if (reach > grownFirst[at])
                    grownSecond[at] = grownFirst[at], grownFirst[at] = reach;
                else if (reach > grownSecond[at])
                    grownSecond[at] = reach;
            }
    }
    std::vector<std::uint8_t> covered(pixels);
    for (std::size_t p = 0; p < pixels; ++p)
        covered[p] = inside[p] >= 0 || grownSecond[p] >= 0;
    return covered;
}

// IoU, holes and holes the reference covers of one coverage, on one line.
std::string coverageFigures(const kyquality::MeshImage& image, const References& references, double radius)
{
    const kyquality::Comparison c = kyquality::compare(image, references.spheres, radius);
    std::size_t closed = 0, largest = 0;
    for (const kyquality::Hole& hole : c.holes)
        if (hole.referenceCovered > 0.5)
            ++closed, largest = std::max(largest, hole.pixels);
    char text[160];
    std::snprintf(text, sizeof text, "IoU %.4f, holes %4zu, closed by the reference %3zu (largest %2zu px)",
                  c.intersectionOverUnion, c.holes.size(), closed, largest);
    return text;
}

// What clipping the exported mesh to the particles' own footprints can reach
// at best: the mesh with kysurface's defaults cut pixel-exactly to the
// particles' discs (as a clip with infinitely fine triangles would), and the
// discs alone (a surface that covers every disc), for a range of disc sizes
// and closings, against the union of spheres.
int footprintBounds(const std::vector<Scene>& scenes, const std::string& name)
{
    Library library;
    for (const Scene& scene : scenes)
    {
        if (scene.name.find(name) == std::string::npos)
            continue;
        double peerMilliseconds = 0;
        const References references = referencesOf(scene, peerMilliseconds);
        const kyhost::SurfaceOptions options;
        const kyhost::SurfaceChoice choice = defaultChoice(scene, options);
        const Result now = measure(library, scene, options, choice, references);
        const kyquality::MeshImage mesh = kyquality::rasterise(now.mesh, scene.camera, width, height);
        std::printf("%s: library radius %.4g, spheres' radius %.4g (%.3f of it)\n  mesh as kysurface writes it: %s\n",
                    scene.name.c_str(), choice.particleRadius, scene.radius, scene.radius / choice.particleRadius,
                    coverageFigures(mesh, references, scene.radius).c_str());
        std::printf("  disc / radius, closing | the mesh clipped to the discs | the discs alone\n");
        for (const double discPerRadius : {double(scene.radius) / choice.particleRadius, 0.68, 0.7071, 0.73, 0.75})
            for (const double closing : {0.0, 0.1, 0.2, 0.3, 0.4})
            {
                const std::vector<std::uint8_t> discs =
                    discCoverage(scene, choice.particleRadius, discPerRadius, closing);
                kyquality::MeshImage alone = mesh, clipped = mesh;
                for (std::size_t p = 0; p < discs.size(); ++p)
                {
                    alone.covered[p] = discs[p];
                    clipped.covered[p] = mesh.covered[p] && discs[p];
                }
                std::printf("  %.3f, %.1f | %s | %s\n", discPerRadius, closing,
                            coverageFigures(clipped, references, scene.radius).c_str(),
                            coverageFigures(alone, references, scene.radius).c_str());
                std::fflush(stdout);
            }
    }
    return 0;
}

// The scenes whose side views are pictured: a frame with overlapping parts,
// a thin splashing sheet, and a large dam break.
bool pictureFromTheSide(const std::string& name)
{
    return name.rfind("pentagonal", 0) == 0 || name.rfind("double_dam_break_frame_26", 0) == 0 ||
           name.rfind("dam_break_frame_23", 0) == 0;
}
} // namespace

int main(int argc, char** argv)
{
    std::string tablePath, pictureFolder;
    bool sweeping = false;
    for (int a = 1; a < argc; ++a)
    {
        if (!std::strcmp(argv[a], "--table") && a + 1 < argc)
            tablePath = argv[++a];
        else if (!std::strcmp(argv[a], "--pictures") && a + 1 < argc)
            pictureFolder = argv[++a];
        else if (!std::strcmp(argv[a], "--sweep"))
            sweeping = true;
        else if (!std::strcmp(argv[a], "--try"))
            return explore(loadScenes(), std::vector<std::string>(argv + a + 1, argv + argc), true);
        else if (!std::strcmp(argv[a], "--footprints") && a + 1 < argc)
            return footprintBounds(loadScenes(), argv[a + 1]);
        else
        {
            std::fprintf(stderr, "usage: KyQuality [--table FILE] [--pictures FOLDER] [--sweep | --try SETTINGS... | "
                                 "--footprints NAME]\n");
            return 2;
        }
    }
    const std::vector<Scene> scenes = loadScenes();
    if (sweeping)
        return explore(scenes, sweepTrials(), false);

    Library library;
    std::string before = tableHeader, after = tableHeader;
    for (const Scene& scene : scenes)
    {
        double peerMilliseconds = 0;
        const References references = referencesOf(scene, peerMilliseconds);
        kyhost::SurfaceOptions previousOptions;
        const kyhost::SurfaceChoice previous = previousChoice(scene, previousOptions);
        const Result old = measure(library, scene, previousOptions, previous, references);
        const kyhost::SurfaceOptions options;
        const Result now = measure(library, scene, options, defaultChoice(scene, options), references);
        before += row(scene, old, peerMilliseconds) + "\n";
        after += row(scene, now, peerMilliseconds) + "\n";
        std::printf("%s\n%s   peer %.0f ms\n", row(scene, old, peerMilliseconds).c_str(),
                    row(scene, now, peerMilliseconds).c_str(), peerMilliseconds);
        std::fflush(stdout);

        if (!pictureFolder.empty())
        {
            const auto shade = [&](const kyformats::SurfaceMesh& mesh, const Matrix& camera) {
                return downscale(kyhost::renderPreview(mesh, camera, width, height, nullptr));
            };
            const kyquality::MeshImage nowImage = kyquality::rasterise(now.mesh, scene.camera, width, height);
            writePicture(pictureFolder + "/" + scene.name + ".png",
                         {shade(old.mesh, scene.camera), shade(now.mesh, scene.camera),
                          downscale(differencePicture(nowImage, references.spheres, now.comparison))});
            if (pictureFromTheSide(scene.name))
            {
                const Matrix side = besideCamera(scene.lookAt);
                writePicture(pictureFolder + "/" + scene.name + "-side.png",
                             {shade(old.mesh, side), shade(now.mesh, side)});
            }
        }
    }
    if (!tablePath.empty())
    {
        std::ofstream table(tablePath);
        table << "# Mesh quality against the world-space surface\n\n"
              << "Generated by `bench/quality/run`. Each scene through kysurface's automatic camera at " << width
              << " x " << height
              << ", meshed exactly as kysurface writes it (kyhost::meshFrame: buildMesh and the tool's steps). "
                 "The reference is the OpenVDB surface of the same particles (the union of spheres of the radius "
                 "they were simulated with, 0.025 for the shared frames and 0.02 for the demo, voxel size a third "
                 "of it); the second reference, \"smooth\", is OpenVDB's smooth sphere rasterisation "
                 "(rasterizeSmoothSpheres, search radius twice the radius). IoU: intersection over union of the "
                 "silhouettes against the union of spheres. Depth: |difference| of the distance along the camera "
                 "axis where both cover a pixel, in those particle radii; signed: the median of the difference "
                 "itself, positive where the mesh lies behind; \"smooth\" the same against the second reference. "
                 "Holes: uncovered regions of the mesh that don't touch the picture's border; \"closed by peer\" "
                 "counts those the reference covers, and \"largest\" gives the largest of those in grid cells "
                 "(pixels / cell size squared). Walls: triangles whose extent along the line of sight exceeds "
                 "three library radii (the depth jump); edge-on: triangles seen within 5 degrees of edge-on from "
                 "the camera. Times on one thread: ms is buildMesh and the tool's steps together, the fastest of "
              << buildRepetitions
              << " runs; the peer (union of spheres, level set and marching cubes) one run.\n\n"
              << "The pictures in docs/quality/: per scene, before, after and where the after silhouette differs "
                 "from the reference (grey both, blue the mesh only, orange the reference only, red holes); for "
                 "three scenes, NAME-side.png shows the mesh before and after from 60 degrees beside the camera.\n\n"
              << "## Before: kysurface's defaults before the cut at depth jumps and the spray's radius (radius from "
                 "the spacing, depth bias -0.2 radii along the lines of sight)\n\n"
              << before
              << "\n## After: kysurface's defaults (radius from the data: the spacing, 0.85 x it for a packed cloud "
                 "of 10 or more neighbours within 1.5 spacings, or the spray rule; a spray's mesh not smoothed, "
                 "depth bias -0.15 radii along the normals, the cut at depth jumps)\n\n"
              << after;
    }
    return 0;
}
