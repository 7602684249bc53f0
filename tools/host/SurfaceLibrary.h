#pragma once

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <string>

namespace kyhost
{

// The library loaded at run time and one particle-surface object from it.
// The tool reaches the library only through its two exports and the public
// interface, as every host does.
class SurfaceLibrary
{
public:
    // explicitPath empty: look beside the executable, then in the build tree,
    // then let the dynamic loader search. Throws std::runtime_error.
    explicit SurfaceLibrary(const std::string& explicitPath);
    ~SurfaceLibrary();
    SurfaceLibrary(const SurfaceLibrary&) = delete;
    SurfaceLibrary& operator=(const SurfaceLibrary&) = delete;

    KyExtensionParticleSurface& surface() { return *particleSurface; }
    const std::string& path() const { return loadedPath; }

private:
    void* handle = nullptr;
    ReleaseKyExtensionFunction release = nullptr;
    KyExtension* extension = nullptr;
    KyExtensionParticleSurface* particleSurface = nullptr;
    std::string loadedPath;
};

} // namespace kyhost
