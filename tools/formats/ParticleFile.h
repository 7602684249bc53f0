#pragma once

// Loading a particle file from disk: the format comes from the extension and
// the reader checks it against the contents.

#include "formats/ParticleData.h"
#include "formats/ParticleReaders.h"

#include <cstddef>
#include <string>

namespace kyformats
{

struct LoadOptions
{
    std::size_t rawStrideBytes = 12; // .raw / .bin records
    TextColumns textColumns;         // .xyz / .csv: x, y, z columns counted from 1 (--columns)
};

// The extensions loadParticleFile accepts, for messages and --help.
const char* supportedParticleExtensions();

bool isParticleExtension(const std::string& path);

// Throws ParticleFormatError when the name can't be a particle file: a
// folder, a name without an extension, an extension no reader takes.
void checkParticlePath(const std::string& path);

// Reads and parses the file, then drops particles with NaN or infinite
// coordinates (counted in nonFiniteSkipped). Throws ParticleFormatError.
ParticleData loadParticleFile(const std::string& path, const LoadOptions& options = {});

// The whole file; throws ParticleFormatError naming it when it can't be read.
std::string readWholeFile(const std::string& path);

} // namespace kyformats
