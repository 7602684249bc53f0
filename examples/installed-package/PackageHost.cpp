// Links KyExtensions directly (no dlopen) and meshes one particle.

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <cstdio>

int main()
{
    KyExtension* extension = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    if (extension == nullptr)
        return 1;
    auto* surface = static_cast<KyExtensionParticleSurface*>(extension);
    // With an identity view-projection the particle's coordinates are used as clip coordinates
    // directly, so (0, 0, 0.5) sits at the viewport centre, inside the depth range.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float particle[3] = {0.0f, 0.0f, 0.5f};
    surface->setViewProjection(identity, 64.0f, 48.0f);
    surface->setParticleRadius(0.2f);
    surface->buildMesh(1, particle, sizeof particle, 0, 0, 0, 0);
    // The triangle count is read before releasing the extension, because the index array belongs
    // to it.
    const unsigned triangles = surface->getIndices().size() / 3;
    std::printf("triangles: %u\n", triangles);
    releaseKyExtension(extension);
    // Exits 0 only if the single particle produced at least one triangle.
    return triangles > 0 ? 0 : 1;
}
