// Finding and loading libKyExtensions. An installed tool finds the library
// beside itself or in ../lib; a tool run from the build tree falls back to
// the library that was built with it; --library overrides both.

#include "host/SurfaceLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kyhost
{
namespace
{
constexpr const char* libraryName = "libKyExtensions.so";

std::string executableFolder()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return "";
    const std::string path(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::vector<std::string> candidates(const std::string& explicitPath)
{
    if (!explicitPath.empty())
        return {explicitPath};
    std::vector<std::string> paths;
    const std::string folder = executableFolder();
    if (!folder.empty())
    {
        paths.push_back(folder + "/" + libraryName);
        paths.push_back(folder + "/../lib/" + libraryName);
    }
#ifdef KYHOST_BUILD_LIBRARY
    paths.push_back(KYHOST_BUILD_LIBRARY);
#endif
    paths.push_back(libraryName);
    return paths;
}
} // namespace

SurfaceLibrary::SurfaceLibrary(const std::string& explicitPath)
{
    std::string errors;
    for (const std::string& candidate : candidates(explicitPath))
    {
        // A bare name goes through the loader's search; a path must exist.
        if (candidate.find('/') != std::string::npos && access(candidate.c_str(), F_OK) != 0 && explicitPath.empty())
            continue;
        handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr)
        {
            loadedPath = candidate;
            break;
        }
        errors += std::string(errors.empty() ? " " : "; ") + dlerror();
    }
    if (handle == nullptr)
        throw std::runtime_error("cannot load " + (explicitPath.empty() ? std::string(libraryName) : explicitPath) +
                                 " (use --library PATH):" + errors);
    get = reinterpret_cast<GetKyExtensionFunction>(dlsym(handle, "getKyExtension"));
    release = reinterpret_cast<ReleaseKyExtensionFunction>(dlsym(handle, "releaseKyExtension"));
    if (get == nullptr || release == nullptr)
    {
        dlclose(handle);
        throw std::runtime_error(loadedPath + ": does not export getKyExtension and releaseKyExtension");
    }
    // A first object checks the kind and version now, so a wrong library is
    // refused before any work starts.
    try
    {
        createSurface();
    }
    catch (const std::exception&)
    {
        dlclose(handle);
        throw;
    }
}

SurfaceLibrary::~SurfaceLibrary()
{
    dlclose(handle);
}

ParticleSurface SurfaceLibrary::createSurface() const
{
    KyExtension* extension = get(KY_EXTENSION_PARTICLE_SURFACE);
    if (extension == nullptr)
        throw std::runtime_error(loadedPath + ": offers no particle surface (or is out of memory)");
    if (extension->getExtensionType() != KY_EXTENSION_PARTICLE_SURFACE)
    {
        release(extension);
        throw std::runtime_error(loadedPath + ": offers no particle surface");
    }
    const std::uint32_t version = extension->getVersion();
    if (version != KyExtensionParticleSurface::interfaceVersion)
    {
        release(extension);
        throw std::runtime_error(loadedPath + ": particle surface interface version " + std::to_string(version) +
                                 ", expected " +
                                 std::to_string(KyExtensionParticleSurface::interfaceVersion));
    }
    return ParticleSurface(static_cast<KyExtensionParticleSurface*>(extension), release);
}

ParticleSurface::ParticleSurface(ParticleSurface&& other) noexcept
    : particleSurface(std::exchange(other.particleSurface, nullptr)), release(other.release)
{
}

ParticleSurface& ParticleSurface::operator=(ParticleSurface&& other) noexcept
{
    if (this != &other)
    {
        if (particleSurface != nullptr)
            release(particleSurface);
        particleSurface = std::exchange(other.particleSurface, nullptr);
        release = other.release;
    }
    return *this;
}

ParticleSurface::~ParticleSurface()
{
    if (particleSurface != nullptr)
        release(particleSurface);
}

} // namespace kyhost
