/*
 * Fuzz entry point handing each input, as a whole file, to readText.
 */
#include "ReaderTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return ky::fuzz::fuzzReader(data, size, [](std::string_view bytes, const std::string& source) {
        return kyformats::readText(bytes, source);
    });
}
