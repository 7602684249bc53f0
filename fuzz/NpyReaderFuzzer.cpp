/*
 * Fuzz entry point handing each input, as a whole file, to readNpy.
 */
#include "ReaderTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return ky::fuzz::fuzzReader(data, size, kyformats::readNpy);
}
