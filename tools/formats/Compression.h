#pragma once

#include <string>
#include <string_view>

namespace kyformats
{

bool isGzip(std::string_view bytes);

// Both throw ParticleFormatError naming `source` and `where` on damaged data.
std::string gunzip(std::string_view bytes, const std::string& source);
// A zlib stream that must inflate to exactly expectedSize bytes.
std::string inflateZlib(std::string_view bytes, std::size_t expectedSize, const std::string& source,
                        const std::string& where);

} // namespace kyformats
