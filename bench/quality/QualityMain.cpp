// The quality benchmark: each real frame of the shared data folder and the
// demo scene, meshed by the library through kysurface's camera, against the
// world-space surface of the same particles (OpenVDB, sphere radius = the
// radius the particles were simulated with). Twice per scene: with the
// library's own defaults and the stated radius ("before"), and with the
// values kysurface derives from the data ("after"). Writes a markdown table
// and one picture per scene.
//
//   KyQuality [--table FILE] [--pictures FOLDER] [--sweep | --try SETTINGS...]
//
// --sweep instead tries a range of kysurface's default factors and prints,
// for each, the worst scene's figures; that is how the defaults were chosen.
// --try prints every scene's figures for the given settings, each one
// argument such as "rf=0.9 blur=1 bias=-0.1" (see parseTrial).

#include "MeshImages.h"
#include "OpenVdbSurface.h"

#include "formats/ParticleFile.h"
#include "formats/PngWriter.h"
#include "host/Camera.h"
#include "host/DemoScene.h"
#include "host/Orientation.h"
#include "host/Preview.h"
#include "host/SurfaceDefaults.h"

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
constexpr float libraryDefaultCell = 5.0f;
constexpr int buildRepetitions = 5;

struct Scene
{
    std::string name;
    std::vector<float> positions;
    Matrix camera;
    float radius; // the particles' stated radius: the reference's and "before"'s
    bool spray;   // too sparse to be a surface; exempt from the goals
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
        scene.camera = kyhost::viewProjection(kyhost::frameBounds(kyhost::boundsOf(scene.positions), aspect), aspect);
        scene.radius = simulatedRadius;
        scene.spray = scene.positions.size() < 1000;
        scenes.push_back(std::move(scene));
    }
    kyhost::DemoScene demo = kyhost::makeDemoScene(aspect);
    scenes.push_back({"demo", std::move(demo.positions), kyhost::viewProjection(demo.camera, aspect),
                      demo.particleRadius, false});
    return scenes;
}

// The library's smoothing parameters and the tool's depth correction.
struct Settings
{
    unsigned depthBlurPasses = 2, smoothingPasses = 2, levels = 1;
    double nearerByRadii = 0; // the tool's shift towards the viewer, in library radii
};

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

    // The mesh, oriented as kysurface writes it, and the fastest of a few
    // buildMesh times in milliseconds.
    kyformats::SurfaceMesh build(const Scene& scene, float radius, float cellSize, const Settings& settings,
                                 double& milliseconds)
    {
        surface->setViewProjection(scene.camera.data(), float(width), float(height));
        surface->setCellSize(cellSize);
        surface->setParticleRadius(radius);
        surface->setDepthBlurPasses(settings.depthBlurPasses);
        surface->setSmoothingPasses(settings.smoothingPasses);
        surface->setLevelCount(settings.levels);
        milliseconds = INFINITY;
        for (int repetition = 0; repetition < buildRepetitions; ++repetition)
        {
            const auto start = std::chrono::steady_clock::now();
            surface->buildMesh(std::uint32_t(scene.positions.size() / 3), scene.positions.data(), 12, 0, 0, 0, 0);
            milliseconds = std::min(
                milliseconds, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        return kyhost::takeMesh(*surface, scene.camera, true, settings.nearerByRadii * radius);
    }

private:
    KyExtensionParticleSurface* surface;
};

struct Result
{
    float radius = 0, cellSize = 0;
    double milliseconds = 0;
    kyquality::Comparison comparison;
    std::size_t closedHoles = 0; // holes the reference covers
    double largestClosedHoleCells = 0;
    kyformats::SurfaceMesh mesh;
};

Result measure(Library& library, const Scene& scene, float radius, float cellSize, const kyquality::MeshImage& reference,
               const Settings& settings = {})
{
    Result result;
    result.radius = radius;
    result.cellSize = cellSize;
    result.mesh = library.build(scene, radius, cellSize, settings, result.milliseconds);
    result.comparison = kyquality::compare(kyquality::rasterise(result.mesh, scene.camera, width, height), reference,
                                           scene.radius);
    for (const kyquality::Hole& hole : result.comparison.holes)
        if (hole.referenceCovered > 0.5)
        {
            ++result.closedHoles;
            result.largestClosedHoleCells =
                std::max(result.largestClosedHoleCells, double(hole.pixels) / (double(cellSize) * cellSize));
        }
    return result;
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
    char text[512];
    std::snprintf(text, sizeof text,
                  "| %s%s | %zu | %.4g | %.3g | %.3f | %.2f | %+.2f | %.2f | %zu | %zu | %.2f | %.2f | %.0f |",
                  scene.name.c_str(), scene.spray ? " (spray)" : "", scene.positions.size() / 3, r.radius,
                  r.cellSize, r.comparison.intersectionOverUnion, r.comparison.medianDepth,
                  r.comparison.medianSignedDepth, r.comparison.depth95,
                  r.comparison.holes.size(), r.closedHoles, r.largestClosedHoleCells, r.milliseconds,
                  peerMilliseconds / r.milliseconds);
    return text;
}

const char* tableHeader =
    "| scene | particles | radius | cell | IoU | depth median | signed | depth p95 | holes | closed by peer | "
    "largest (cells) | buildMesh ms | peer / buildMesh |\n"
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";

// One way of choosing the library's inputs and the tool's correction, for
// --try and --sweep: the radius from the measured spacing (and, for the demo,
// from its stated radius as kysurface does), the cell from the screen radius.
struct Trial
{
    double radiusPerSpacing = kyhost::radiusPerSpacing;
    double radiusPerStatedRadius = kyhost::radiusPerStatedRadius;
    double cellsPerScreenRadius = kyhost::cellsPerScreenRadius;
    Settings settings{kyhost::defaultDepthBlurPasses, 2, 1, kyhost::defaultDepthBias};
};

// "rf=1 sf=1.41 cf=2 blur=0 smooth=2 levels=1 bias=-0.2"; unnamed values keep
// kysurface's defaults.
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
            trial.radiusPerSpacing = value;
        else if (key == "sf")
            trial.radiusPerStatedRadius = value;
        else if (key == "cf")
            trial.cellsPerScreenRadius = value;
        else if (key == "blur")
            trial.settings.depthBlurPasses = unsigned(value);
        else if (key == "smooth")
            trial.settings.smoothingPasses = unsigned(value);
        else if (key == "levels")
            trial.settings.levels = unsigned(value);
        else if (key == "bias")
            trial.settings.nearerByRadii = value;
    }
    return trial;
}

// Runs each trial on every scene; prints, per trial, the worst figures over
// the scenes the goals hold for (all but the spray) and how many meet the
// IoU and depth goals, and with perScene every scene's figures as well.
int explore(const std::vector<Scene>& scenes, const std::vector<std::string>& trials, bool perScene)
{
    Library library;
    std::vector<kyquality::MeshImage> references;
    std::vector<double> spacings, peerMilliseconds;
    for (const Scene& scene : scenes)
    {
        const kyquality::WorldSurface peer = kyquality::meshWithOpenVdb(scene.positions, scene.radius, 1);
        references.push_back(kyquality::rasterise(peer.mesh, scene.camera, width, height));
        peerMilliseconds.push_back(peer.milliseconds);
        spacings.push_back(kyhost::chooseSurfaceParameters(scene.positions, scene.camera, width, std::nullopt,
                                                              std::nullopt, std::nullopt)
                               .spacing.value_or(scene.radius));
    }
    std::printf("trial | all but the spray: worst IoU, worst |depth| median, largest closed hole (cells), slowest "
                "peer/buildMesh, scenes with IoU >= 0.95, with median <= 0.5 (of %zu)\n",
                std::size_t(std::count_if(scenes.begin(), scenes.end(), [](const Scene& s) { return !s.spray; })));
    for (const std::string& text : trials)
    {
        const Trial trial = parseTrial(text);
        double worstIou = 1, worstMedian = 0, largestHole = 0, slowest = INFINITY;
        int iouMet = 0, medianMet = 0;
        for (std::size_t s = 0; s < scenes.size(); ++s)
        {
            double radius = trial.radiusPerSpacing * spacings[s];
            if (scenes[s].name == "demo")
                radius = std::max(radius, trial.radiusPerStatedRadius * scenes[s].radius);
            const double screen =
                kyhost::medianScreenRadius(scenes[s].positions, scenes[s].camera, width, radius).value_or(15);
            const double cell = std::clamp(screen / trial.cellsPerScreenRadius, kyhost::smallestCell,
                                           kyhost::largestCell);
            const Result r = measure(library, scenes[s], float(radius), float(std::round(cell * 100) / 100),
                                     references[s], trial.settings);
            const double speed = peerMilliseconds[s] / r.milliseconds;
            if (perScene)
                std::printf("  %-44s radius %.4g cell %.3g | IoU %.3f |depth| median %.2f signed %+.2f p95 %.2f | "
                            "holes %zu closed %zu largest %.2f | %.2f ms x%.0f\n",
                            scenes[s].name.c_str(), radius, cell, r.comparison.intersectionOverUnion,
                            r.comparison.medianDepth, r.comparison.medianSignedDepth, r.comparison.depth95,
                            r.comparison.holes.size(), r.closedHoles, r.largestClosedHoleCells, r.milliseconds, speed);
            if (scenes[s].spray)
                continue;
            worstIou = std::min(worstIou, r.comparison.intersectionOverUnion);
            worstMedian = std::max(worstMedian, r.comparison.medianDepth);
            largestHole = std::max(largestHole, r.largestClosedHoleCells);
            slowest = std::min(slowest, speed);
            iouMet += r.comparison.intersectionOverUnion >= 0.95;
            medianMet += r.comparison.medianDepth <= 0.5;
        }
        std::printf("%s | %.3f %.2f %.2f %.0f %d %d\n", text.c_str(), worstIou, worstMedian, largestHole, slowest,
                    iouMet, medianMet);
        std::fflush(stdout);
    }
    return 0;
}

// The range the defaults were chosen from: the radius and cell factors, then
// the depth smoothing and the depth bias at the chosen factors.
std::vector<std::string> sweepTrials()
{
    std::vector<std::string> trials;
    char text[128];
    for (double radiusFactor : {0.8, 0.9, 1.0, 1.1, 1.2})
        for (double cellFactor : {1.5, 2.0, 3.0})
        {
            std::snprintf(text, sizeof text, "rf=%g cf=%g", radiusFactor, cellFactor);
            trials.push_back(text);
        }
    for (double statedFactor : {1.0, 1.2, 1.41, 1.6})
    {
        std::snprintf(text, sizeof text, "sf=%g", statedFactor);
        trials.push_back(text);
    }
    for (int blur : {0, 1, 2})
        for (double bias : {0.5, 0.0, -0.1, -0.2, -0.3})
        {
            std::snprintf(text, sizeof text, "blur=%d bias=%g", blur, bias);
            trials.push_back(text);
        }
    for (int smoothing : {0, 1, 3})
    {
        std::snprintf(text, sizeof text, "smooth=%d", smoothing);
        trials.push_back(text);
    }
    return trials;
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
        else
        {
            std::fprintf(stderr, "usage: KyQuality [--table FILE] [--pictures FOLDER] [--sweep | --try SETTINGS...]\n");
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
        const kyquality::WorldSurface peer = kyquality::meshWithOpenVdb(scene.positions, scene.radius, 1);
        const kyquality::MeshImage reference = kyquality::rasterise(peer.mesh, scene.camera, width, height);
        const Result old = measure(library, scene, scene.radius, libraryDefaultCell, reference);
        // kysurface demo states its scene's radius as a file would; the
        // shared frames state none.
        const kyhost::SurfaceChoice choice = kyhost::chooseSurfaceParameters(
            scene.positions, scene.camera, width, std::nullopt, std::nullopt,
            scene.name == "demo" ? std::optional<float>(scene.radius) : std::nullopt);
        const Settings settings{choice.depthBlurPasses, 2, 1, choice.depthBias};
        const Result now = measure(library, scene, choice.particleRadius, choice.cellSize, reference, settings);
        before += row(scene, old, peer.milliseconds) + "\n";
        after += row(scene, now, peer.milliseconds) + "\n";
        std::printf("%s\n%s   peer %.0f ms\n", row(scene, old, peer.milliseconds).c_str(),
                    row(scene, now, peer.milliseconds).c_str(), peer.milliseconds);
        std::fflush(stdout);

        if (!pictureFolder.empty())
        {
            const auto shade = [&](const kyformats::SurfaceMesh& mesh) {
                return downscale(kyhost::renderPreview(mesh, scene.camera, width, height, nullptr));
            };
            const kyquality::MeshImage nowImage = kyquality::rasterise(now.mesh, scene.camera, width, height);
            writePicture(pictureFolder + "/" + scene.name + ".png",
                         {shade(old.mesh), shade(now.mesh), shade(peer.mesh),
                          downscale(differencePicture(nowImage, reference, now.comparison))});
        }
    }
    if (!tablePath.empty())
    {
        std::ofstream table(tablePath);
        table << "# Mesh quality against the world-space surface\n\n"
              << "Generated by `bench/quality/run`. Each scene through kysurface's automatic camera at " << width
              << " x " << height
              << "; the reference is the OpenVDB surface of the same particles (spheres of the radius they were "
                 "simulated with, 0.025 for the shared frames and 0.02 for the demo, voxel size a third of it). "
                 "IoU: intersection over union of the two silhouettes. Depth: |difference| of the distance along "
                 "the camera axis where both cover a pixel, in those particle radii; signed: the median of the "
                 "difference itself, positive where the library's mesh lies behind. Holes: uncovered regions of "
                 "the library's mesh that don't touch the picture's border; \"closed by peer\" counts those the "
                 "reference covers, and \"largest\" gives the largest of those in grid cells (pixels / cell size "
                 "squared). Times on one thread: buildMesh the fastest of "
              << buildRepetitions << " runs, the peer (level set and marching cubes) one run.\n\n"
              << "## Before: the library's defaults (cell size 5, the stated radius)\n\n"
              << before
              << "\n## After: kysurface's defaults from the data (radius and cell size; no depth smoothing; "
                 "the mesh moved along the lines of sight by the depth bias)\n\n"
              << after;
    }
    return 0;
}
