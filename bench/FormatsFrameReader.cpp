// Reads the shared simulation frames for the benchmarks through the project's
// particle readers, so every format they know (VTK, VTU, BGEO, ...) becomes a
// benchmark frame. A file they refuse is left out.

#include "FrameReader.h"

#include "formats/ParticleFile.h"

namespace kybench
{
std::vector<float> readFramePositions(const std::string& path)
{
    if (!kyformats::isParticleExtension(path))
        return {};
    try
    {
        return kyformats::loadParticleFile(path).positions;
    }
    catch (const kyformats::ParticleFormatError&)
    {
        return {};
    }
}
} // namespace kybench
