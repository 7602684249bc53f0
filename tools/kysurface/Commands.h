#pragma once

#include "formats/ParticleReaders.h"
#include "host/SurfacePipeline.h"

#include <optional>
#include <string>
#include <vector>

namespace kysurface
{

struct ViewOptions
{
    std::string size = "1280x720";
    std::vector<double> eye, target, up;
    std::optional<double> fov, nearPlane, farPlane;
    std::vector<float> viewProjection;
};

struct Reporting
{
    bool quiet = false;
    bool verbose = false;
};

// Options every meshing command shares.
struct SurfaceRequest
{
    ViewOptions view;
    kyhost::SurfaceOptions surface;
    std::optional<float> sphereRadius; // world units, the radius of the spheres the particles stand for
    std::string maxMemory;             // empty: the memory available
    Reporting reporting;
};

struct DemoOptions
{
    std::string outputDir = ".";
    SurfaceRequest request;
};

struct MeshOptions
{
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
    std::string frames;
    std::string preview;
    bool previewParticles = false;
    std::optional<std::size_t> stride;
    kyformats::TextColumns columns;
    SurfaceRequest request;
    // Sequences and several inputs.
    std::optional<unsigned> jobs;
    bool failFast = false;
    bool skipExisting = false;
    bool cameraPerFrame = false;
    bool failOnEmpty = false;
};

struct InfoOptions
{
    std::string input;
    std::optional<std::size_t> stride;
    kyformats::TextColumns columns;
};

// Each returns the process exit status (ExitStatus); errors go to standard
// error as one line.
int runDemo(const DemoOptions& options, const std::string& libraryPath);
int runMesh(const MeshOptions& options, const std::string& libraryPath);
int runInfo(const InfoOptions& options);

} // namespace kysurface
