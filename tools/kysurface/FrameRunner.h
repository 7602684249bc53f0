#pragma once

#include "formats/ParticleFile.h"
#include "host/SurfaceLibrary.h"
#include "kysurface/Commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kysurface
{

// One frame of a run: where its particles come from and where its outputs go.
struct FrameTask
{
    std::string input;
    std::string meshPath;
    std::string previewPath; // empty: no preview
};

struct RunPlan
{
    std::vector<FrameTask> frames;
    kyhost::Viewport viewport;
    kyformats::LoadOptions load;
    std::optional<std::uint64_t> memoryLimit; // bytes; nothing: unknown, not checked
    std::uint64_t largestInputBytes = 0;      // the largest input file, for the memory estimate
    bool sequence = false;                    // several frames: one camera, progress, a summary
};

// Meshes every frame, on as many workers as the options, the frames and the
// memory allow, each with its own surface object; reading, meshing and
// writing all happen in the workers, and each output is the same as a run on
// one worker would write. Returns the exit status.
int runFrames(const RunPlan& plan, const MeshOptions& options, const kyhost::SurfaceLibrary& library);

} // namespace kysurface
