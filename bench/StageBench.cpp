// Each stage of buildMesh alone, on the state the stages before it leave, so
// the stage table shows where a build's time goes. The states are made once
// per scene by running the stages in build order and kept; a stage that
// changes its input in place gets that input copied back before each run,
// outside the timed region.
//
// Projection and splatting is the driver's particle loop, splatParticles;
// a library from before it was a member gets a copy of the loop (clear,
// project, cull, splatParticle). Before timing, the grids are compared with
// those of a real build, so a change to the driver that the copy misses stops
// the benchmark instead of timing something else.

#include "Benchmarks.h"
#include "Builder.h"
#include "surface/SplatKernels.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#include <immintrin.h>
#define KYBENCH_HAS_DIVISION_CLOCKS 1
#else
#define KYBENCH_HAS_DIVISION_CLOCKS 0
#endif

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <type_traits>
#include <vector>

namespace
{
using kybench::Scene;

constexpr std::int32_t depthFilterHalfWidth = 3;
constexpr float cullBound = 1.1f;

float rowLength(float a, float b, float c)
{
    return std::sqrt(a * a + b * b + c * c);
}

// The driver's per-build scales.
struct Scales
{
    float clipXScale, depthOffset, depthJump;
};

Scales scalesOf(const ParticleSurfaceBuilder& builder)
{
    const float* m = builder.viewProjection;
    const float clipZScale = rowLength(m[2], m[6], m[10]);
    return {rowLength(m[0], m[4], m[8]),
            static_cast<float>(0.5 * double(builder.particleRadius) * double(clipZScale)),
            static_cast<float>(3.0 * double(builder.particleRadius) * double(clipZScale))};
}

// Whether the library has the driver's particle loop as a member. The
// baseline of bench/run --baseline may predate it; it gets the copy below.
template <typename Builder, typename = void>
struct HasSplatParticles : std::false_type
{
};

template <typename Builder>
struct HasSplatParticles<Builder, std::void_t<decltype(&Builder::splatParticles)>> : std::true_type
{
};

// Whether the library carries the whole mesh back in one call; an older one
// gets the driver's loop over unproject.
template <typename Builder, typename = void>
struct HasUnprojectVertices : std::false_type
{
};

template <typename Builder>
struct HasUnprojectVertices<Builder, std::void_t<decltype(&Builder::unprojectVertices)>> : std::true_type
{
};

template <typename Builder>
void unprojectAll(Builder& builder)
{
    if constexpr (HasUnprojectVertices<Builder>::value)
        builder.unprojectVertices();
    else
        for (std::uint32_t v = 0; v < builder.vertices.size(); ++v)
            builder.unproject(builder.vertices[v], builder.vertices[v]);
}

// buildMesh's steps up to the end of splatting.
template <typename Builder>
void projectAndSplat(Builder& builder, const Scene& scene, const Scales& scales)
{
    if constexpr (HasSplatParticles<Builder>::value)
    {
        builder.splatParticles(scene.particleCount(), scene.positions.data(), 3 * sizeof(float));
    }
    else
    {
        const float* m = builder.viewProjection;
        const std::uint32_t nodeCount = std::uint32_t(builder.gridNodeCount);
        for (std::uint32_t n = 0; n < nodeCount; ++n)
        {
            builder.weightGrid[n] = 0.0f;
            builder.depthGrid[n] = ky::emptyDepth;
        }
        const float* p = scene.positions.data();
        for (std::uint32_t k = 0; k < scene.particleCount(); ++k, p += 3)
        {
            const float x = p[0], y = p[1], z = p[2];
            const float clipX = x * m[0] + y * m[4] + z * m[8] + m[12];
            const float clipY = x * m[1] + y * m[5] + z * m[9] + m[13];
            const float clipZ = x * m[2] + y * m[6] + z * m[10] + m[14];
            float clipW = x * m[3] + y * m[7] + z * m[11] + m[15];
            if (clipW == 0.0f)
                clipW = 1.0f;
            const float inverseW = 1.0f / clipW;
            const float ndcX = inverseW * clipX;
            const float ndcY = inverseW * clipY;
            if (ndcX < -cullBound || ndcX > cullBound || ndcY < -cullBound || ndcY > cullBound)
                continue;
            const float centerX = (ndcX + 1.0f) * 0.5f * builder.viewportWidth;
            const float centerY = (ndcY + 1.0f) * 0.5f * builder.viewportHeight;
            const float radius =
                0.5f * builder.viewportWidth * builder.particleRadius * inverseW * scales.clipXScale;
            builder.splatParticle(centerX, centerY, clipZ, radius, scales.depthOffset);
        }
    }
}

template <typename T>
std::vector<T> copyOf(const DynamicArray<T>& array)
{
    return {array.begin(), array.end()};
}

template <typename T>
void restore(DynamicArray<T>& array, const std::vector<T>& saved)
{
    std::memcpy(array.first, saved.data(), saved.size() * sizeof(T));
}

template <typename T>
bool sameBits(const DynamicArray<T>& array, const std::vector<T>& saved)
{
    return array.size() == saved.size() && std::memcmp(array.first, saved.data(), saved.size() * sizeof(T)) == 0;
}

// What each stage starts from, for one scene and level count.
struct StageInputs
{
    std::unique_ptr<ParticleSurfaceBuilder> builder;
    Scales scales{};
    std::vector<float> splatDepths;         // before depth smoothing
    std::vector<float> smoothedDepths;      // before extraction
    std::vector<Float3> extractedVertices;  // before mesh smoothing (viewport space)
    std::vector<Float3> smoothedVertices;   // before unprojection
    std::vector<Float3> worldVertices;      // before the normals
    std::string error;                      // why the stages can't be timed, if they can't
};

StageInputs makeInputs(const Scene& scene, std::uint32_t levelCount)
{
    StageInputs inputs;
    ParticleSurfaceBuilder& builder = *(inputs.builder = kybench::makeBuilder(scene, levelCount));
    inputs.scales = scalesOf(builder);

    // The reference: a whole build, which also grows every buffer.
    kybench::buildScene(builder, scene);
    const std::vector<Float3> builtVertices = copyOf(builder.vertices), builtNormals = copyOf(builder.normals);

    // With both smoothing steps off, a build leaves the splatted grids behind.
    const std::uint32_t blurPasses = builder.depthBlurPasses, smoothingPasses = builder.smoothingPasses;
    builder.depthBlurPasses = builder.smoothingPasses = 0;
    kybench::buildScene(builder, scene);
    builder.depthBlurPasses = blurPasses;
    builder.smoothingPasses = smoothingPasses;
    const std::vector<float> splatWeights = copyOf(builder.weightGrid);
    inputs.splatDepths = copyOf(builder.depthGrid);

    projectAndSplat(builder, scene, inputs.scales);
    if (!sameBits(builder.weightGrid, splatWeights) || !sameBits(builder.depthGrid, inputs.splatDepths))
        inputs.error = "the benchmark's copy of the splat loop no longer matches buildMesh";

    builder.smoothDepthGrid(depthFilterHalfWidth, inputs.scales.depthJump);
    inputs.smoothedDepths = copyOf(builder.depthGrid);
    if (levelCount > 1)
        builder.extractSurfaceMultiLevel(inputs.scales.depthJump);
    else
        builder.extractSurface();
    inputs.extractedVertices = copyOf(builder.vertices);
    builder.smoothMesh();
    inputs.smoothedVertices = copyOf(builder.vertices);
    unprojectAll(builder);
    inputs.worldVertices = copyOf(builder.vertices);
    builder.computeNormals();

    if (!sameBits(builder.vertices, builtVertices) || !sameBits(builder.normals, builtNormals))
        inputs.error = "the stages run one by one no longer give buildMesh's mesh";
    return inputs;
}

StageInputs& inputsFor(const Scene& scene, std::uint32_t levelCount)
{
    static std::map<std::pair<std::string, std::uint32_t>, StageInputs> cache;
    const auto key = std::make_pair(scene.name, levelCount);
    auto found = cache.find(key);
    if (found == cache.end())
        found = cache.emplace(key, makeInputs(scene, levelCount)).first;
    return found->second;
}

enum class Stage
{
    projectionAndSplatting,
    depthSmoothing,
    extraction,
    meshSmoothing,
    unprojection,
    normals,
};

constexpr std::pair<Stage, const char*> stages[] = {
    {Stage::projectionAndSplatting, "splat"}, {Stage::depthSmoothing, "depth_smoothing"},
    {Stage::extraction, "extraction"},        {Stage::meshSmoothing, "mesh_smoothing"},
    {Stage::unprojection, "unprojection"},    {Stage::normals, "normals"},
};

void measureStage(benchmark::State& state, const Scene& scene, std::uint32_t levelCount, Stage stage)
{
    StageInputs& inputs = inputsFor(scene, levelCount);
    if (!inputs.error.empty())
    {
        state.SkipWithError(inputs.error.c_str());
        return;
    }
    ParticleSurfaceBuilder& builder = *inputs.builder;
    // Every stage after splatting reads the smoothed grid and the mesh as
    // extraction left it; each case puts back what it changes.
    restore(builder.depthGrid, inputs.smoothedDepths);
    if (levelCount > 1)
        builder.extractSurfaceMultiLevel(inputs.scales.depthJump);
    else
        builder.extractSurface();

    const std::size_t allocationsBefore = kybench::heapAllocations();
    for (auto _ : state)
    {
        switch (stage)
        {
        case Stage::projectionAndSplatting:
            projectAndSplat(builder, scene, inputs.scales);
            break;
        case Stage::depthSmoothing:
            state.PauseTiming();
            restore(builder.depthGrid, inputs.splatDepths);
            state.ResumeTiming();
            builder.smoothDepthGrid(depthFilterHalfWidth, inputs.scales.depthJump);
            break;
        case Stage::extraction:
            if (levelCount > 1)
                builder.extractSurfaceMultiLevel(inputs.scales.depthJump);
            else
                builder.extractSurface();
            break;
        case Stage::meshSmoothing:
            state.PauseTiming();
            restore(builder.vertices, inputs.extractedVertices);
            state.ResumeTiming();
            builder.smoothMesh();
            break;
        case Stage::unprojection:
            state.PauseTiming();
            restore(builder.vertices, inputs.smoothedVertices);
            state.ResumeTiming();
            unprojectAll(builder);
            break;
        case Stage::normals:
            state.PauseTiming();
            restore(builder.vertices, inputs.worldVertices);
            state.ResumeTiming();
            builder.computeNormals();
            break;
        }
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_build"] =
        double(kybench::heapAllocations() - allocationsBefore) / double(state.iterations());
    kybench::reportSizes(state, scene, builder);
}
#if KYBENCH_HAS_DIVISION_CLOCKS
// What the dividers allow unprojection: eight independent chains of double
// divisions of one width (2, 4 or 8 doubles per instruction), CPU time, so
// time spent preempted does not count. "ns_per_division" is the time per
// division instruction; with the clock of Clock/dependent_additions it gives
// cycles, and divided by the lanes, the time per vertex's division. Each
// width has its own function, compiled for its own instruction set.
constexpr int divisionChains = 8;
constexpr int divisionSteps = 1000;
constexpr double divisionDivisor = 1.0000001;

void reportDivisions(benchmark::State& state)
{
    state.counters["ns_per_division"] =
        benchmark::Counter(double(state.iterations()) * divisionChains * divisionSteps,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void measureTwoLaneDivisions(benchmark::State& state)
{
    __m128d chains[divisionChains];
    for (int k = 0; k < divisionChains; ++k)
        chains[k] = _mm_set1_pd(1.0 + k * 1e-3);
    for (auto _ : state)
    {
        for (int step = 0; step < divisionSteps; ++step)
            for (int k = 0; k < divisionChains; ++k)
                chains[k] = _mm_div_pd(chains[k], _mm_set1_pd(divisionDivisor));
        benchmark::DoNotOptimize(chains);
    }
    reportDivisions(state);
}

__attribute__((target("avx2"))) void fourLaneDivisions(benchmark::State& state)
{
    __m256d chains[divisionChains];
    for (int k = 0; k < divisionChains; ++k)
        chains[k] = _mm256_set1_pd(1.0 + k * 1e-3);
    for (auto _ : state)
    {
        for (int step = 0; step < divisionSteps; ++step)
            for (int k = 0; k < divisionChains; ++k)
                chains[k] = _mm256_div_pd(chains[k], _mm256_set1_pd(divisionDivisor));
        benchmark::DoNotOptimize(chains);
    }
}

// The benchmarks also build against older libraries (bench/run --baseline),
// so they ask the processor themselves rather than through the library.
void measureFourLaneDivisions(benchmark::State& state)
{
    if (!__builtin_cpu_supports("avx2"))
    {
        state.SkipWithError("the processor has no AVX2");
        return;
    }
    fourLaneDivisions(state);
    reportDivisions(state);
}

__attribute__((target("avx512f"))) void eightLaneDivisions(benchmark::State& state)
{
    __m512d chains[divisionChains];
    for (int k = 0; k < divisionChains; ++k)
        chains[k] = _mm512_set1_pd(1.0 + k * 1e-3);
    for (auto _ : state)
    {
        for (int step = 0; step < divisionSteps; ++step)
            for (int k = 0; k < divisionChains; ++k)
                chains[k] = _mm512_div_pd(chains[k], _mm512_set1_pd(divisionDivisor));
        benchmark::DoNotOptimize(chains);
    }
}

void measureEightLaneDivisions(benchmark::State& state)
{
    if (!__builtin_cpu_supports("avx512f"))
    {
        state.SkipWithError("the processor has no AVX-512");
        return;
    }
    eightLaneDivisions(state);
    reportDivisions(state);
}
#endif
} // namespace

namespace kybench
{
void registerStageBenchmarks()
{
#if KYBENCH_HAS_DIVISION_CLOCKS
    benchmark::RegisterBenchmark("Clock/double_divisions/lanes:2", measureTwoLaneDivisions);
    benchmark::RegisterBenchmark("Clock/double_divisions/lanes:4", measureFourLaneDivisions);
    benchmark::RegisterBenchmark("Clock/double_divisions/lanes:8", measureEightLaneDivisions);
#endif
    const auto registerStages = [](const std::string& sceneName, std::function<const Scene&()> scene) {
        for (const std::uint32_t levels : {1u, 4u})
            for (const auto& [stage, stageName] : stages)
            {
                const std::string name = "Stage/" + sceneName + "/levels:" + std::to_string(levels) + "/" + stageName;
                benchmark::RegisterBenchmark(name.c_str(),
                                             [scene, levels, stage = stage](benchmark::State& state) {
                                                 measureStage(state, scene(), levels, stage);
                                             })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
    };
    for (const BlobCase& blobCase : wholeBuildBlobs)
        registerStages(blobName(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count),
                       [blobCase]() -> const Scene& {
                           return blobScene(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count);
                       });
    for (const Scene& frame : frameScenes(frameWidth, frameHeight, frameCellSize))
        registerStages(frame.name, [&frame]() -> const Scene& { return frame; });
}
} // namespace kybench
