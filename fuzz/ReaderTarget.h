#pragma once

// The body every particle-reader fuzz target shares: the input is a whole
// file. A reader may accept it or reject it with a ParticleFormatError;
// anything else (a crash, another exception, a sanitizer report, a result of
// partial particles) is a finding.

#include "formats/ParticleReaders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ky::fuzz
{
template <typename Read>
int fuzzReader(const std::uint8_t* data, std::size_t size, Read read)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try
    {
        const kyformats::ParticleData particles = read(bytes, std::string("fuzz input"));
        if (particles.positions.size() % 3 != 0)
        {
            std::fprintf(stderr, "reader fuzzer: %zu coordinates\n", particles.positions.size());
            std::abort();
        }
    }
    catch (const kyformats::ParticleFormatError&)
    {
    }
    return 0;
}
} // namespace ky::fuzz
