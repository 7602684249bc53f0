#pragma once

#include "host/SurfacePipeline.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kysurface
{

// What one frame needs at its largest, in bytes, before it is built: the
// library's grids and scratch arrays for this viewport and cell size, its
// outputs and the tool's copies and encodings of them for a mesh that covers
// the whole viewport (the largest a grid can give in practice: one vertex per
// node, two triangles per cell), the preview, and the particles with the
// bytes of their file.
struct FrameFootprint
{
    kyhost::Viewport viewport;
    float cellSize = 5;         // viewport units
    unsigned levels = 1;        // the library's level count
    std::size_t particles = 0;  // in the largest frame
    std::uint64_t fileBytes = 0; // of the largest input file
    bool preview = false;
};
std::uint64_t estimateFrameBytes(const FrameFootprint& frame);

// The memory the system can give this process now: MemAvailable on Linux, the
// free physical memory elsewhere; nothing when it cannot be found.
std::optional<std::uint64_t> availableMemoryBytes();

// "512M", "8G", "1.5GiB", "1000000" (bytes); throws UsageError.
std::uint64_t parseMemorySize(const std::string& text);

// "1.3 GB"
std::string formatBytes(std::uint64_t bytes);

} // namespace kysurface
