// A minimal host, built against the public headers only: it loads the shared
// library by name, asks it for a particle surface, meshes a generated blob of
// particles through the virtual interface and prints what came out.
//
//   MinimalHost [path/to/libKyExtensions.so]

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace
{
// A ball of particles around the origin, a little denser at its centre.
std::vector<float> makeBlob(std::size_t count, float radius)
{
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> positions;
    positions.reserve(count * 3);
    while (positions.size() < count * 3)
    {
        const float x = normal(random), y = normal(random), z = normal(random);
        const float length = std::sqrt(x * x + y * y + z * z);
        if (length == 0.0f)
            continue;
        const float r = radius * std::cbrt(uniform(random)) / length;
        positions.insert(positions.end(), {x * r, y * r, z * r});
    }
    return positions;
}

// Column-major perspective camera at (0, 0, 3) looking down -z, 60 degrees
// vertical field of view, depth from near 0.1 to far 100.
void makeCamera(float matrix[16], float aspect)
{
    const float f = 1.0f / std::tan(3.14159265f / 6.0f);
    const float nearPlane = 0.1f, farPlane = 100.0f;
    const float eyeZ = 3.0f;
    const float a = (farPlane + nearPlane) / (nearPlane - farPlane);
    const float b = 2.0f * farPlane * nearPlane / (nearPlane - farPlane);
    const float values[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, a, -1, 0, 0, a * -eyeZ + b, eyeZ};
    for (int k = 0; k < 16; ++k)
        matrix[k] = values[k];
}
} // namespace

int main(int argc, char** argv)
{
    const char* libraryPath = argc > 1 ? argv[1] : "libKyExtensions.so";
    void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        std::fprintf(stderr, "MinimalHost: cannot load %s: %s\n", libraryPath, dlerror());
        return 1;
    }
    const auto getExtension = reinterpret_cast<GetKyExtensionFunction>(dlsym(library, "getKyExtension"));
    const auto releaseExtension = reinterpret_cast<ReleaseKyExtensionFunction>(dlsym(library, "releaseKyExtension"));
    if (getExtension == nullptr || releaseExtension == nullptr)
    {
        std::fprintf(stderr, "MinimalHost: %s does not export the extension functions\n", libraryPath);
        return 1;
    }

    KyExtension* extension = getExtension(KY_EXTENSION_PARTICLE_SURFACE);
    if (extension == nullptr || extension->getExtensionType() != KY_EXTENSION_PARTICLE_SURFACE)
    {
        std::fprintf(stderr, "MinimalHost: the library offers no particle surface\n");
        return 1;
    }
    auto* surface = static_cast<KyExtensionParticleSurface*>(extension);

    const float width = 1280.0f, height = 720.0f;
    float viewProjection[16];
    makeCamera(viewProjection, width / height);
    surface->setViewProjection(viewProjection, width, height);
    surface->setParticleRadius(0.02f);
    surface->setLevelCount(4);

    const std::vector<float> particles = makeBlob(100000, 1.0f);
    const auto start = std::chrono::steady_clock::now();
    surface->buildMesh(static_cast<std::uint32_t>(particles.size() / 3), particles.data(), 3 * sizeof(float), 0, 0,
                       0, 0);
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    const DynamicArray<Float3>& vertices = surface->getVertices();
    const DynamicArray<std::uint32_t>& indices = surface->getIndices();
    std::printf("particles: %zu\nvertices:  %u\ntriangles: %u\nbuildMesh: %.2f ms\n", particles.size() / 3,
                vertices.size(), indices.size() / 3, milliseconds);

    const bool meshed = vertices.size() > 0 && indices.size() > 0;
    releaseExtension(extension); // the output arrays die with the object
    dlclose(library);
    return meshed ? 0 : 1;
}
