#pragma once

// One entry point per particle format. Each reads the whole file from memory;
// `source` is only used to name the input in error messages.

#include "formats/ParticleData.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kyformats
{

ParticleData readVtkLegacy(std::string_view bytes, const std::string& source);
ParticleData readVtu(std::string_view bytes, const std::string& source);
ParticleData readPly(std::string_view bytes, const std::string& source);
ParticleData readBgeo(std::string_view bytes, const std::string& source); // plain or gzip-compressed
// The columns of a text file that hold x, y and z, counted from 1 as a user
// names them; nullopt: from the header's names, or the only three columns.
using TextColumns = std::optional<std::array<std::size_t, 3>>;

ParticleData readText(std::string_view bytes, const std::string& source, const TextColumns& columns = std::nullopt); // .xyz and .csv
ParticleData readNpy(std::string_view bytes, const std::string& source);
// Little-endian float32 x, y, z at the start of every record of strideBytes.
ParticleData readRaw(std::string_view bytes, const std::string& source, std::size_t strideBytes);

} // namespace kyformats
