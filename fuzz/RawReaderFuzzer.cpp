#include "ReaderTarget.h"

// The first byte is the record stride, so strides below a particle's 12
// bytes and odd ones are tried too; the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t stride = data[0];
    return ky::fuzz::fuzzReader(data + 1, size - 1, [stride](std::string_view bytes, const std::string& source) {
        return kyformats::readRaw(bytes, source, stride);
    });
}
