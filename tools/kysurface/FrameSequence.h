#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kysurface
{

// A numbered file pattern: "{}" stands for the frame number, "{:0N}" for the
// number zero-padded to N digits (frame_{:04}.vtk -> frame_0007.vtk).
struct FramePattern
{
    std::string prefix, suffix;
    int padding = 0;
};

// nullopt when the text holds no placeholder; throws std::invalid_argument
// for a malformed one.
std::optional<FramePattern> parseFramePattern(const std::string& text);

std::string frameName(const FramePattern& pattern, long frame);

// "A-B" or a single "A"; throws std::invalid_argument.
std::pair<long, long> parseFrameRange(const std::string& text);

} // namespace kysurface
