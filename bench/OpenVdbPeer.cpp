// The world-space peer: the suite's particles meshed the way a world-space
// reconstruction does it, with OpenVDB. Every particle is rasterised as a
// sphere of the scene's particle radius into a narrow-band level set whose
// voxels are a third of that radius, and the zero level set is meshed by
// marching cubes (volumeToMesh, no adaptivity). Each scene runs on one thread
// and on all cores; bench/run divides these times by the suite's to give the
// ratios. The peer sees only the particles and the radius, never the camera:
// it meshes the whole surface, the suite only the visible part.

#include "Benchmarks.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/ParticlesToLevelSet.h>
#include <openvdb/tools/VolumeToMesh.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace
{
using kybench::Scene;

constexpr double voxelsPerRadius = 3.0;
constexpr float narrowBandHalfWidth = 3.0f; // voxels, OpenVDB's default

// The particle list interface ParticlesToLevelSet reads.
class ParticleList
{
public:
    using PosType = openvdb::Vec3R;

    explicit ParticleList(const Scene& scene) : scene(scene) {}

    std::size_t size() const { return scene.particleCount(); }

    void getPos(std::size_t n, openvdb::Vec3R& position) const
    {
        const float* p = &scene.positions[3 * n];
        position = openvdb::Vec3R(p[0], p[1], p[2]);
    }

    void getPosRad(std::size_t n, openvdb::Vec3R& position, openvdb::Real& radius) const
    {
        getPos(n, position);
        radius = scene.particleRadius;
    }

private:
    const Scene& scene;
};

void meshInWorldSpace(benchmark::State& state, const Scene& scene, int threads)
{
    openvdb::initialize();
    tbb::global_control threadLimit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    const double voxelSize = double(scene.particleRadius) / voxelsPerRadius;
    const ParticleList particles(scene);
    std::size_t triangleCount = 0;
    for (auto _ : state)
    {
        openvdb::FloatGrid::Ptr levelSet = openvdb::createLevelSet<openvdb::FloatGrid>(voxelSize, narrowBandHalfWidth);
        openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*levelSet);
        raster.rasterizeSpheres(particles, double(scene.particleRadius));
        raster.finalize(true);

        std::vector<openvdb::Vec3s> points;
        std::vector<openvdb::Vec3I> triangles;
        std::vector<openvdb::Vec4I> quads;
        openvdb::tools::volumeToMesh(*levelSet, points, triangles, quads, 0.0, 0.0);
        triangleCount = triangles.size() + 2 * quads.size();
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["particles"] = scene.particleCount();
    state.counters["triangles"] = double(triangleCount);
    state.counters["threads"] = threads;
}

void registerPeer(const std::string& sceneName, std::function<const Scene&()> scene)
{
    const int allCores = int(std::max(1u, std::thread::hardware_concurrency()));
    for (const int threads : {1, allCores})
        benchmark::RegisterBenchmark(("Peer/" + sceneName + "/threads:" + std::to_string(threads)).c_str(),
                                     [scene, threads](benchmark::State& state) {
                                         meshInWorldSpace(state, scene(), threads);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
}
} // namespace

int main(int argc, char** argv)
{
    for (const kybench::BlobCase& blobCase : kybench::wholeBuildBlobs)
        registerPeer(kybench::blobName(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count),
                     [blobCase]() -> const Scene& {
                         return kybench::blobScene(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count);
                     });
    for (const Scene& frame : kybench::frameScenes(kybench::frameWidth, kybench::frameHeight, kybench::frameCellSize))
        registerPeer(frame.name, [&frame]() -> const Scene& { return frame; });

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
