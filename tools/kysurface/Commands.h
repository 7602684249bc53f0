#pragma once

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

struct DemoOptions
{
    std::string outputDir = ".";
    ViewOptions view;
    kyhost::SurfaceOptions surface;
};

struct MeshOptions
{
    std::string input;
    std::string output;
    std::string outputDir;
    std::string frames;
    std::string preview;
    bool previewParticles = false;
    std::size_t stride = 12;
    ViewOptions view;
    kyhost::SurfaceOptions surface;
    Reporting reporting;
};

struct InfoOptions
{
    std::string input;
    std::size_t stride = 12;
};

// Each returns the process exit status; errors go to standard error as one
// line and give a non-zero status.
int runDemo(const DemoOptions& options, const std::string& libraryPath);
int runMesh(const MeshOptions& options, const std::string& libraryPath);
int runInfo(const InfoOptions& options);

} // namespace kysurface
