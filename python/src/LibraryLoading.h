#pragma once

// Finding libKyExtensions for the Python module: the path a caller passes,
// else the KYEXTENSIONS_LIBRARY environment variable, else the library
// installed beside the module. The module reaches the library only through
// its two exports, like every host.

#include "host/SurfaceLibrary.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kypython
{

// Raised to Python as kyextensions.LibraryError (an OSError).
class LibraryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The path that will be tried and where it came from, e.g. "beside the module".
struct LibraryLocation
{
    std::string path;
    std::string source;
};

// Needs the GIL (it asks the module where it lives).
LibraryLocation locateLibrary(const std::optional<std::string>& argument);

// Loads it; throws LibraryError naming where it looked. Surfaces created
// from it share it, so it stays loaded while any of them lives.
std::shared_ptr<const kyhost::SurfaceLibrary> loadLibrary(const LibraryLocation& location);

} // namespace kypython
