// The Windows host test: loads KyExtensions.dll as a 32-bit application does,
// finds the two functions by their undecorated names and drives the object
// through the public headers only, including direct calls through the table
// of virtual operations by slot with the platform's member calling convention
// (object in ecx, the callee pops its arguments). It ends by printing the
// golden hashes and comparing them with the recorded ones. Every Windows
// check lives in this one program, since each program start under an
// emulated Wine costs about a minute.
//
//   WindowsHostTest <KyExtensions.dll> <particle-data-directory> <recorded-hashes>
//
// Prints one PASS or FAIL line per check and closes with "N passed, N failed".

#include "GoldenScenes.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
int passed = 0;
int failed = 0;

void check(bool condition, const char* what)
{
    std::printf("%s %s\n", condition ? "PASS" : "FAIL", what);
    std::fflush(stdout);
    ++(condition ? passed : failed);
}

// An orthographic camera on the -z side of the unit ball, looking towards +z:
// viewport x = (0.5 x + 1) * 200, y = (0.6 y + 1) * 150, depth 0.25 z.
const float viewProjection[16] = {0.5f, 0, 0, 0, 0, 0.6f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1.0f};
const float viewportWidth = 400.0f, viewportHeight = 300.0f;

// Particles on a lattice inside the unit ball: deterministic without a
// random generator.
std::vector<float> latticeBall(float spacing)
{
    std::vector<float> xyz;
    for (float z = -1.0f; z <= 1.0f; z += spacing)
        for (float y = -1.0f; y <= 1.0f; y += spacing)
            for (float x = -1.0f; x <= 1.0f; x += spacing)
                if (x * x + y * y + z * z <= 1.0f)
                    xyz.insert(xyz.end(), {x, y, z});
    return xyz;
}

struct Mesh
{
    std::vector<Float3> vertices;
    std::vector<Float3> normals;
    std::vector<std::uint32_t> indices;
    std::uint64_t hash;
};

Mesh copyOutputs(const KyExtensionParticleSurface& surface)
{
    const DynamicArray<Float3>& vertices = surface.getVertices();
    const DynamicArray<Float3>& normals = surface.getNormals();
    const DynamicArray<std::uint32_t>& indices = surface.getIndices();
    Mesh mesh{{vertices.begin(), vertices.end()}, {normals.begin(), normals.end()}, {indices.begin(), indices.end()}, 0};
    mesh.hash = golden::fnv1a(golden::fnvOffsetBasis, mesh.vertices.data(), mesh.vertices.size() * sizeof(Float3));
    mesh.hash = golden::fnv1a(mesh.hash, mesh.normals.data(), mesh.normals.size() * sizeof(Float3));
    mesh.hash = golden::fnv1a(mesh.hash, mesh.indices.data(), mesh.indices.size() * sizeof(std::uint32_t));
    return mesh;
}

struct Parameters
{
    float cellSize = 5.0f;
    float radius = 0.05f;
    std::uint32_t depthBlurPasses = 2;
    std::uint32_t smoothingPasses = 2;
    std::uint32_t levelCount = 1;
    bool counterClockwise = true;
};

Mesh build(KyExtensionParticleSurface& surface, const Parameters& p, const std::vector<float>& xyz)
{
    surface.setViewProjection(viewProjection, viewportWidth, viewportHeight);
    surface.setCellSize(p.cellSize);
    surface.setParticleRadius(p.radius);
    surface.setDepthBlurPasses(p.depthBlurPasses);
    surface.setSmoothingPasses(p.smoothingPasses);
    surface.setLevelCount(p.levelCount);
    surface.setWindingOrder(p.counterClockwise);
    // The reserved arguments are not read: any value must do.
    surface.buildMesh(static_cast<std::uint32_t>(xyz.size() / 3), xyz.data(), 12, 1, 2, 3, 0xffffffffu);
    return copyOutputs(surface);
}

bool indicesInRange(const Mesh& mesh)
{
    if (mesh.indices.size() % 3 != 0)
        return false;
    for (std::uint32_t index : mesh.indices)
        if (index >= mesh.vertices.size())
            return false;
    return true;
}

bool normalsAreUnitOrZero(const Mesh& mesh)
{
    for (const Float3& n : mesh.normals)
    {
        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        if (length != 0.0f && std::fabs(length - 1.0f) > 1e-4f)
            return false;
    }
    return mesh.normals.size() == mesh.vertices.size();
}

// Share of triangles that run counter-clockwise in viewport space (y up).
double counterClockwiseShare(const Mesh& mesh)
{
    std::size_t positive = 0;
    const std::size_t triangles = mesh.indices.size() / 3;
    for (std::size_t t = 0; t < triangles; ++t)
    {
        float x[3], y[3];
        for (int k = 0; k < 3; ++k)
        {
            const Float3& v = mesh.vertices[mesh.indices[t * 3 + k]];
            x[k] = (0.5f * v.x + 1.0f) * 0.5f * viewportWidth;
            y[k] = (0.6f * v.y + 1.0f) * 0.5f * viewportHeight;
        }
        if ((x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]) > 0.0f)
            ++positive;
    }
    return triangles == 0 ? 0.0 : double(positive) / double(triangles);
}

bool trianglesReversed(const Mesh& counterClockwise, const Mesh& clockwise)
{
    if (counterClockwise.indices.size() != clockwise.indices.size())
        return false;
    for (std::size_t k = 0; k < counterClockwise.indices.size(); k += 3)
        if (counterClockwise.indices[k] != clockwise.indices[k + 2] ||
            counterClockwise.indices[k + 1] != clockwise.indices[k + 1] ||
            counterClockwise.indices[k + 2] != clockwise.indices[k])
            return false;
    return true;
}

// The two windings weight each triangle at a different corner, so their
// normals differ a little, but they point to the same side.
bool normalsAgree(const Mesh& a, const Mesh& b)
{
    if (a.normals.size() != b.normals.size())
        return false;
    std::size_t agreeing = 0;
    for (std::size_t k = 0; k < a.normals.size(); ++k)
    {
        const Float3 &n = a.normals[k], &m = b.normals[k];
        agreeing += n.x * m.x + n.y * m.y + n.z * m.z > 0.0f;
    }
    return agreeing >= a.normals.size() * 99 / 100;
}

bool mostNormalsFaceTheViewer(const Mesh& mesh)
{
    std::size_t facing = 0;
    for (const Float3& n : mesh.normals)
        facing += n.z < 0.0f;
    return facing >= mesh.normals.size() * 9 / 10;
}

// An extension the library did not make: releasing it must leave it alone.
class ForeignExtension : public KyExtension
{
public:
    KyExtensionType getExtensionType() const override
    {
        ++typeQueries;
        return static_cast<KyExtensionType>(7);
    }
    std::uint32_t getVersion() const override { return 1; }

    mutable int typeQueries = 0;
    std::uint32_t sentinel = 0xc0ffee;
};

#if defined(__i386__)
// Direct calls through the table of virtual operations, by slot, with the
// member calling convention of 32-bit Windows.
using SlotTable = void* const*;
SlotTable slotsOf(const KyExtension* object) { return *reinterpret_cast<const SlotTable*>(object); }

template <typename Function>
Function slot(const KyExtension* object, int index)
{
    return reinterpret_cast<Function>(slotsOf(object)[index]);
}

using TypeSlot = KyExtensionType(__attribute__((thiscall)) *)(const void*);
using VersionSlot = std::uint32_t(__attribute__((thiscall)) *)(const void*);
using FloatSetterSlot = void(__attribute__((thiscall)) *)(void*, float);
using BuildSlot = void(__attribute__((thiscall)) *)(void*, std::uint32_t, const float*, std::uint32_t, std::uint32_t,
                                                    std::uint32_t, std::uint32_t, std::uint32_t);
using OutputSlot = const void*(__attribute__((thiscall)) *)(const void*);

void checkSlotsByIndex(KyExtensionParticleSurface& surface, const std::vector<float>& xyz, const Mesh& reference)
{
    check(slot<TypeSlot>(&surface, 0)(&surface) == KY_EXTENSION_PARTICLE_SURFACE, "slot 0 gives the kind");
    check(slot<VersionSlot>(&surface, 1)(&surface) == 100, "slot 1 gives version 100");

    // The reference was built with cell size 4; set it through slot 3 and
    // build through slot 9, whose seven stack arguments the callee pops.
    surface.setCellSize(7.0f);
    slot<FloatSetterSlot>(&surface, 3)(&surface, 4.0f);
    volatile std::uint32_t stackMarker = 0x5a5a5a5a;
    slot<BuildSlot>(&surface, 9)(&surface, static_cast<std::uint32_t>(xyz.size() / 3), xyz.data(), 12, 0, 0, 0, 0);
    check(stackMarker == 0x5a5a5a5a, "slot 9 returns with the stack balanced");
    check(copyOutputs(surface).hash == reference.hash, "slots 3 and 9 called by index build the same mesh");

    check(slot<OutputSlot>(&surface, 10)(&surface) == &surface.getVertices() &&
              slot<OutputSlot>(&surface, 11)(&surface) == &surface.getNormals() &&
              slot<OutputSlot>(&surface, 12)(&surface) == &surface.getIndices(),
          "slots 10 to 12 give the vertices, normals and indices");
}
#endif

void checkExtension(GetKyExtensionFunction getExtension, ReleaseKyExtensionFunction releaseExtension)
{
    check(getExtension(static_cast<KyExtensionType>(1)) == nullptr, "kind 1 gives null");
    check(getExtension(static_cast<KyExtensionType>(-1)) == nullptr, "kind -1 gives null");

    KyExtension* first = getExtension(KY_EXTENSION_PARTICLE_SURFACE);
    KyExtension* second = getExtension(KY_EXTENSION_PARTICLE_SURFACE);
    check(first != nullptr && second != nullptr && first != second, "two requests give two objects");
    if (first == nullptr || second == nullptr)
        return;
    check(first->getExtensionType() == KY_EXTENSION_PARTICLE_SURFACE && first->getVersion() == 100,
          "the object is a particle surface, version 100");
    auto& surface = *static_cast<KyExtensionParticleSurface*>(first);
    auto& other = *static_cast<KyExtensionParticleSurface*>(second);

    const std::vector<float> xyz = latticeBall(0.06f);
    surface.setViewProjection(viewProjection, viewportWidth, viewportHeight);
    surface.setParticleRadius(0.05f);
    surface.buildMesh(static_cast<std::uint32_t>(xyz.size() / 3), xyz.data(), 12, 0, 0, 0, 0);
    const Mesh defaults = copyOutputs(surface);
    check(!defaults.indices.empty() && indicesInRange(defaults), "a build gives triangles indexing its vertices");
    check(normalsAreUnitOrZero(defaults), "one unit normal per vertex");
    check(mostNormalsFaceTheViewer(defaults), "normals face the viewer");
    check(build(other, Parameters{}, xyz).hash == defaults.hash, "explicit defaults give the same mesh");
    check(build(other, Parameters{}, xyz).hash == defaults.hash, "a repeated build gives the same mesh");

    // Each setter changes what the next build makes.
    Parameters p;
    p.cellSize = 4.0f;
    const Mesh cellSize4 = build(other, p, xyz);
    check(cellSize4.hash != defaults.hash && cellSize4.vertices.size() > defaults.vertices.size(),
          "a smaller cell size gives a finer mesh");
    p = {};
    p.radius = 0.08f;
    check(build(other, p, xyz).hash != defaults.hash, "the particle radius changes the mesh");
    p = {};
    p.depthBlurPasses = 0;
    check(build(other, p, xyz).hash != defaults.hash, "depth smoothing changes the mesh");
    p = {};
    p.smoothingPasses = 0;
    check(build(other, p, xyz).hash != defaults.hash, "mesh smoothing changes the mesh");

    // Windings: the same mesh with every triangle reversed.
    p = {};
    p.counterClockwise = false;
    const Mesh clockwise = build(other, p, xyz);
    check(counterClockwiseShare(defaults) > 0.95, "counter-clockwise triangles by default");
    check(counterClockwiseShare(clockwise) < 0.05, "clockwise triangles when asked");
    check(trianglesReversed(defaults, clockwise), "the clockwise mesh reverses every triangle");
    check(normalsAgree(defaults, clockwise), "both windings give normals on the same side");

    // Multi-level extraction merges the interior into coarser cells.
    p = {};
    p.levelCount = 4;
    const Mesh levels4 = build(other, p, xyz);
    check(indicesInRange(levels4) && levels4.indices.size() < defaults.indices.size(),
          "four levels give fewer triangles");
    p.counterClockwise = false;
    check(counterClockwiseShare(build(other, p, xyz)) < 0.05, "four levels, clockwise");
    p = {};
    p.levelCount = 10;
    const Mesh levels10 = build(other, p, xyz);
    p.levelCount = 11;
    check(build(other, p, xyz).hash == levels10.hash, "level counts above 10 act as 10");
    p.levelCount = 0;
    check(build(other, p, xyz).hash == defaults.hash, "level count 0 acts as 1");

    other.buildMesh(0, nullptr, 12, 0, 0, 0, 0);
    check(other.getVertices().empty() && other.getNormals().empty() && other.getIndices().empty(),
          "no particles give empty outputs");

#if defined(__i386__)
    p = {};
    p.cellSize = 4.0f;
    checkSlotsByIndex(surface, xyz, cellSize4);
#endif

    releaseExtension(first);
    releaseExtension(second);
    releaseExtension(nullptr);
    check(true, "releasing the objects and null returns");

    ForeignExtension foreign;
    releaseExtension(&foreign);
    check(foreign.typeQueries == 1 && foreign.sentinel == 0xc0ffee && foreign.getVersion() == 1,
          "releasing a foreign extension leaves it alone");
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: WindowsHostTest <KyExtensions.dll> <particle-data-directory> <recorded-hashes>\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    check(library != nullptr, "LoadLibrary finds the DLL");
    if (library == nullptr)
    {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    const auto getExtension = reinterpret_cast<GetKyExtensionFunction>(GetProcAddress(library, "getKyExtension"));
    const auto releaseExtension =
        reinterpret_cast<ReleaseKyExtensionFunction>(GetProcAddress(library, "releaseKyExtension"));
    check(getExtension != nullptr && releaseExtension != nullptr, "both functions are found by name");
    check(GetProcAddress(library, "_getKyExtension") == nullptr &&
              GetProcAddress(library, "getKyExtension@4") == nullptr,
          "the names are undecorated");

    if (getExtension != nullptr && releaseExtension != nullptr)
    {
        checkExtension(getExtension, releaseExtension);

        const std::vector<golden::SceneResult> results = golden::runScenes({getExtension, releaseExtension}, argv[2]);
        for (const golden::SceneResult& result : results)
            std::printf("golden %s\n", golden::formatResult(result).c_str());
        const int differences = golden::compareWithRecorded(results, argv[3], stdout);
        check(differences == 0, "the golden hashes match the recorded ones");
    }

    check(FreeLibrary(library) != 0, "FreeLibrary unloads the DLL");
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
