#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyformats
{

// 8-bit RGB, rows top to bottom. Throws std::runtime_error naming the path.
std::string encodePng(int width, int height, const std::vector<std::uint8_t>& rgb);
void writePngFile(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

} // namespace kyformats
