#pragma once

// What a particle reader hands back: the positions as packed x, y, z floats
// and what the file says about itself. Readers work on bytes already in
// memory, so the same entry points serve the command-line host, the tests and
// fuzz targets; a reader that meets something it can't accept throws a
// ParticleFormatError whose message names the source and the place.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kyformats
{

struct ParticleAttribute
{
    std::string name;
    int components = 1;
    std::string type; // as the file spells it ("float", "Float64", "int", ...)
};

struct ParticleData
{
    std::string format;            // e.g. "VTK legacy, binary, UNSTRUCTURED_GRID, float"
    std::vector<float> positions;  // x, y, z per particle, world units
    std::vector<ParticleAttribute> attributes;
    std::optional<float> radius;   // only when the file states one
    std::size_t nonFiniteSkipped = 0;

    std::size_t count() const { return positions.size() / 3; }
};

class ParticleFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Throws "<source>: <where>: <what>", or "<source>: <what>" when where is empty.
[[noreturn]] void fail(const std::string& source, const std::string& where, const std::string& what);

std::string lineAt(std::size_t line);        // "line N"
std::string byteAt(std::size_t offset);      // "byte N"

// A double as a float; values beyond the float range become infinite (and
// their particles are then dropped as non-finite) instead of being converted
// out of range.
float narrowToFloat(double value);

// A radius a file states, when it is a positive finite number; a zero,
// negative or non-finite value states nothing.
std::optional<float> statedRadius(double value);

// Removes particles with a NaN or infinite coordinate and counts them.
void dropNonFinite(ParticleData& data);

} // namespace kyformats
