#pragma once

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <string>

namespace kyhost
{

// One particle-surface object, released through the library that made it.
// Objects share no state, so each thread may own and use its own.
class ParticleSurface
{
public:
    ParticleSurface(ParticleSurface&& other) noexcept;
    ParticleSurface& operator=(ParticleSurface&& other) noexcept;
    ParticleSurface(const ParticleSurface&) = delete;
    ParticleSurface& operator=(const ParticleSurface&) = delete;
    ~ParticleSurface();

    KyExtensionParticleSurface& surface() { return *particleSurface; }

private:
    friend class SurfaceLibrary;
    ParticleSurface(KyExtensionParticleSurface* particleSurface, ReleaseKyExtensionFunction release)
        : particleSurface(particleSurface), release(release)
    {
    }

    KyExtensionParticleSurface* particleSurface = nullptr;
    ReleaseKyExtensionFunction release = nullptr;
};

// The library loaded at run time. The tool reaches it only through its two
// exports and the public interface, as every host does. The library must
// outlive every surface created from it.
class SurfaceLibrary
{
public:
    // explicitPath empty: look beside the executable, then in the build tree,
    // then let the dynamic loader search. Throws std::runtime_error, also
    // when the library offers no particle surface of this interface version.
    explicit SurfaceLibrary(const std::string& explicitPath);
    ~SurfaceLibrary();
    SurfaceLibrary(const SurfaceLibrary&) = delete;
    SurfaceLibrary& operator=(const SurfaceLibrary&) = delete;

    // A new, independent particle surface. Safe to call from several threads:
    // the library keeps no global state. Throws std::runtime_error when the
    // library cannot create one.
    ParticleSurface createSurface() const;

    const std::string& path() const { return loadedPath; }

    // The library's file name on this system: KyExtensions.dll on Windows,
    // libKyExtensions.so elsewhere.
    static const char* fileName();

private:
    void* handle = nullptr;
    GetKyExtensionFunction get = nullptr;
    ReleaseKyExtensionFunction release = nullptr;
    std::string loadedPath;
};

} // namespace kyhost
