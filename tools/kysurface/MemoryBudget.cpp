// A frame's memory, estimated before anything is built. Linux hands out
// memory it does not have and ends the process later, when the pages are
// touched, so a too-large grid would never reach the library's refusal path:
// the tool compares the estimate with the memory available and refuses first.

#include "kysurface/MemoryBudget.h"

#include "kysurface/Reporting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kysurface
{
namespace
{
// Grid nodes along one axis, computed as the library does: the viewport size
// times the single-precision reciprocal of the cell size, rounded up, plus one.
std::uint64_t nodesAlong(int viewportSize, float cellSize)
{
    const float inverseCell = 1.0f / cellSize;
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(static_cast<float>(viewportSize)) * inverseCell)) +
           1;
}

std::optional<std::uint64_t> linuxMemAvailable()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kilobytes = 0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit)
        if (key == "MemAvailable:")
            return kilobytes * 1024;
    return std::nullopt;
}

std::optional<std::uint64_t> freePhysicalMemory()
{
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return std::nullopt;
    return status.ullAvailPhys;
#elif defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_AVPHYS_PAGES), pageBytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageBytes <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes);
#else
    return std::nullopt;
#endif
}
} // namespace

std::uint64_t estimateFrameBytes(const FrameFootprint& frame)
{
    const std::uint64_t columns = nodesAlong(frame.viewport.width, frame.cellSize);
    const std::uint64_t rows = nodesAlong(frame.viewport.height, frame.cellSize);
    const std::uint64_t nodes = columns * rows;
    const std::uint64_t cells = (columns - 1) * (rows - 1);

    // Library: weight and depth per node; the multi-level extraction adds a
    // vertex index per node and a status byte per cell on each level (a
    // quarter of the one before); the single-level one two rows of indices.
    std::uint64_t library = 8 * nodes + 4 * std::max(columns, rows);
    library += frame.levels >= 2 ? 4 * nodes + cells * 4 / 3 : 8 * columns;
    // Its outputs for a full-viewport sheet. The vertex and index arrays grow
    // by doubling, so when they grow the old and the new block live together.
    const std::uint64_t vertices = nodes, triangles = 2 * cells;
    library += 2 * 12 * vertices + 12 * vertices + 4 * vertices + 2 * 12 * triangles;

    // The tool: the mesh copied out of the library, then encoded (an OBJ line
    // per position and normal and one per triangle are the largest encoding).
    std::uint64_t tool = 24 * vertices + 12 * triangles + 70 * vertices + 40 * triangles;
    const std::uint64_t pixels = static_cast<std::uint64_t>(frame.viewport.width) * frame.viewport.height;
    if (frame.preview)
        tool += pixels * (3 + 4) + vertices * 32 + pixels * 3 * 2; // picture, depth, projected vertices, PNG
    // The particles: the file's bytes while they are read, and the positions.
    tool += frame.fileBytes + 2 * 12 * static_cast<std::uint64_t>(frame.particles);
    return library + tool;
}

std::optional<std::uint64_t> availableMemoryBytes()
{
    if (const std::optional<std::uint64_t> proc = linuxMemAvailable())
        return proc;
    return freePhysicalMemory();
}

std::uint64_t parseMemorySize(const std::string& text)
{
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    std::string unit(end);
    for (char& c : unit)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (unit.size() > 1 && unit.back() == 'B')
        unit.pop_back();
    if (unit.size() > 1 && unit.back() == 'I')
        unit.pop_back();
    const std::string units = "KMGT";
    double scale = 1;
    if (!unit.empty())
    {
        const std::size_t power = units.find(unit);
        if (unit.size() != 1 || power == std::string::npos)
            throw UsageError("--max-memory " + text + ": expected a size such as 512M, 8G or 1.5GiB");
        scale = std::pow(1024.0, static_cast<double>(power + 1));
    }
    if (end == text.c_str() || !(number > 0) || !std::isfinite(number * scale) || number * scale > 1.8e19)
        throw UsageError("--max-memory " + text + ": expected a size such as 512M, 8G or 1.5GiB");
    return static_cast<std::uint64_t>(number * scale);
}

std::string formatBytes(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= (std::uint64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / double(std::uint64_t{1} << 30));
    else
        std::snprintf(text, sizeof text, "%.0f MiB", std::ceil(bytes / double(1 << 20)));
    return text;
}

} // namespace kysurface
