#pragma once

#include <string>
#include <vector>

namespace kybench
{
// The positions (x, y, z per particle) of a particle file the benchmarks can
// read, or nothing for a file they can't (unknown format, damaged data).
std::vector<float> readFramePositions(const std::string& path);
} // namespace kybench
