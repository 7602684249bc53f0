// Error wording and the clean-up every loaded cloud goes through, shared by
// all readers so their messages read alike.

#include "formats/ParticleData.h"

#include <cmath>
#include <limits>

namespace kyformats
{

void fail(const std::string& source, const std::string& where, const std::string& what)
{
    // An empty where gives "source: what" with no empty field between.
    throw ParticleFormatError(where.empty() ? source + ": " + what : source + ": " + where + ": " + what);
}

std::string lineAt(std::size_t line)
{
    return "line " + std::to_string(line);
}

std::string byteAt(std::size_t offset)
{
    return "byte " + std::to_string(offset);
}

float narrowToFloat(double value)
{
    constexpr double largest = std::numeric_limits<float>::max();
    // A double beyond float range, such as 1e39, becomes infinite instead of an out-of-range
    // conversion; NaN fails both tests and stays NaN.
    if (value > largest)
        return std::numeric_limits<float>::infinity();
    if (value < -largest)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

std::optional<float> statedRadius(double value)
{
    const float radius = narrowToFloat(value);
    // !(radius > 0) also rejects NaN, which compares false.
    if (!(radius > 0) || !std::isfinite(radius))
        return std::nullopt;
    return radius;
}

void dropNonFinite(ParticleData& data)
{
    std::vector<float>& p = data.positions;
    std::size_t kept = 0;
    // A trailing incomplete triple is never visited, and the final resize drops it: seven floats
    // keep at most six.
    for (std::size_t i = 0; i + 2 < p.size(); i += 3)
    {
        if (!std::isfinite(p[i]) || !std::isfinite(p[i + 1]) || !std::isfinite(p[i + 2]))
        {
            ++data.nonFiniteSkipped;
            continue;
        }
        // kept never passes i, so compacting in place never overwrites an unread value, and the
        // order of particles is kept.
        p[kept] = p[i];
        p[kept + 1] = p[i + 1];
        p[kept + 2] = p[i + 2];
        kept += 3;
    }
    p.resize(kept);
}

} // namespace kyformats
