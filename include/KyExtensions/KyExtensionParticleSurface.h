#pragma once

#include <KyExtensions/DynamicArray.h>
#include <KyExtensions/Float3.h>
#include <KyExtensions/KyExtension.h>

#include <cstdint>

// The particle surface: turns a frame's particle positions into a triangle
// mesh of the cloud's visible surface, built in screen space.
//
// Calling order: setViewProjection first (and again when the camera or the
// viewport changes), any setter at any time, then once per frame buildMesh
// followed by reading the three output arrays in place. The outputs stay
// valid and unchanged until the next buildMesh.
class KyExtensionParticleSurface : public KyExtension
{
public:
    static constexpr std::uint32_t interfaceVersion = 100;

    KyExtensionType getExtensionType() const override { return KY_EXTENSION_PARTICLE_SURFACE; } // slot 0
    std::uint32_t getVersion() const override { return interfaceVersion; }                     // slot 1

    // Slot 2. matrix: 16 floats, column-major (element c*4 + r is row r,
    // column c), world space to clip space. Viewport size in viewport units;
    // viewport y is not flipped (y = 0 is normalised-device y = -1).
    virtual void setViewProjection(const float* matrix, float viewportWidth, float viewportHeight) = 0;
    // Slot 3. Grid spacing in viewport units (default 5).
    virtual void setCellSize(float cellSize) = 0;
    // Slot 4. World-space particle radius (default 0.05).
    virtual void setParticleRadius(float radius) = 0;
    // Slot 5. Passes of edge-preserving depth smoothing (default 2; 0 is off).
    virtual void setDepthBlurPasses(std::uint32_t passes) = 0;
    // Slot 6. Passes of mesh relaxation in the viewport plane (default 2; 0 is off).
    virtual void setSmoothingPasses(std::uint32_t passes) = 0;
    // Slot 7. Levels of coarse interior cells, 0 to 10 (default 1; values above 10 become 10).
    virtual void setLevelCount(std::uint32_t levels) = 0;
    // Slot 8. true: triangles run counter-clockwise in viewport space (default).
    virtual void setWindingOrder(bool counterClockwise) = 0;
    // Slot 9. positions: the first particle's x; each particle is three floats
    // x, y, z at strideBytes (rounded down to a multiple of 4) from the
    // previous one. The four reserved arguments are not read.
    virtual void buildMesh(std::uint32_t particleCount, const float* positions, std::uint32_t strideBytes,
                           std::uint32_t reserved0, std::uint32_t reserved1, std::uint32_t reserved2,
                           std::uint32_t reserved3) = 0;
    // Slots 10 to 12: the world-space mesh of the last build.
    virtual const DynamicArray<Float3>& getVertices() const = 0;
    virtual const DynamicArray<Float3>& getNormals() const = 0;
    virtual const DynamicArray<std::uint32_t>& getIndices() const = 0;

protected:
    KyExtensionParticleSurface() = default;
    ~KyExtensionParticleSurface() = default;
};
