#pragma once

// One entry point per particle format. Each reads the whole file from memory;
// `source` is only used to name the input in error messages.

#include "formats/ParticleData.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kyformats
{

ParticleData readVtkLegacy(std::string_view bytes, const std::string& source);
ParticleData readVtu(std::string_view bytes, const std::string& source);
ParticleData readPly(std::string_view bytes, const std::string& source);
ParticleData readBgeo(std::string_view bytes, const std::string& source); // plain or gzip-compressed
ParticleData readText(std::string_view bytes, const std::string& source); // .xyz and .csv
ParticleData readNpy(std::string_view bytes, const std::string& source);
// Little-endian float32 x, y, z at the start of every record of strideBytes.
ParticleData readRaw(std::string_view bytes, const std::string& source, std::size_t strideBytes);

} // namespace kyformats
