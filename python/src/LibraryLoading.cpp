// The installed package carries its own copy of the library beside the
// compiled module, so a plain `import kyextensions` needs no setting; the
// argument and the environment variable let a user try another build.

#include "LibraryLoading.h"

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <filesystem>

namespace kypython
{

namespace py = pybind11;

LibraryLocation locateLibrary(const std::optional<std::string>& argument)
{
    if (argument)
        return {*argument, "the library argument"};
    if (const char* variable = std::getenv("KYEXTENSIONS_LIBRARY"); variable != nullptr && *variable != '\0')
        return {variable, "KYEXTENSIONS_LIBRARY"};
    const std::filesystem::path module = py::module_::import("kyextensions._core").attr("__file__").cast<std::string>();
    return {(module.parent_path() / "libKyExtensions.so").string(), "beside the module"};
}

std::shared_ptr<const kyhost::SurfaceLibrary> loadLibrary(const LibraryLocation& location)
{
    const std::string looked = location.path + " (" + location.source + ")";
    std::error_code error;
    if (!std::filesystem::is_regular_file(location.path, error))
        throw LibraryError("the KyExtensions library is not at " + looked +
                           "; pass library=PATH or set KYEXTENSIONS_LIBRARY");
    try
    {
        return std::make_shared<const kyhost::SurfaceLibrary>(location.path);
    }
    catch (const std::runtime_error& failure)
    {
        throw LibraryError("cannot use the KyExtensions library at " + looked + ": " + failure.what());
    }
}

} // namespace kypython
