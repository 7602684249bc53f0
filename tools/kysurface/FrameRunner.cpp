// The frames of a run, on several workers. The camera and the scale
// parameters of a sequence are fixed before the workers start (from the first
// and last frames), so a frame's mesh does not depend on which worker builds
// it or when. A frame that fails is reported and the run goes on with the
// others, unless --fail-fast; the failures are listed at the end.

#include "kysurface/FrameRunner.h"

#include "formats/FilePaths.h"
#include "formats/MeshWriters.h"
#include "formats/PngWriter.h"
#include "host/Preview.h"
#include "kysurface/CameraChoice.h"
#include "kysurface/MemoryBudget.h"
#include "kysurface/OutputPaths.h"
#include "kysurface/Reporting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace kysurface
{
using namespace kyhost;

namespace
{
using Clock = std::chrono::steady_clock;

// Wall time on the steady clock, as fractional milliseconds.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The camera and the library's parameters for a frame.
struct FrameView
{
    ChosenCamera camera;
    SurfaceChoice choice;
};

// Holds one run's state for every worker. execute fixes the shared view and the worker count, then
// each worker takes frame indexes from nextFrame until none are left or stop is set. meshOne does
// one frame; fail records a failure. execute sums up the results at the end.
class Run
{
public:
    // The progress line is active only for a sequence and only when output is neither quiet nor
    // verbose.
    Run(const RunPlan& plan, const MeshOptions& options, const SurfaceLibrary& library)
        : plan(plan), options(options), library(library), reporting(options.request.reporting),
          progress(plan.frames.size(), plan.sequence && !reporting.quiet && !reporting.verbose)
    {
    }

    int execute();

private:
    kyformats::ParticleData load(const FrameTask& frame, double& milliseconds) const;
    std::optional<float> statedRadius(const kyformats::ParticleData& data) const;
    FrameView viewFor(const std::vector<float>& positions, const Bounds& bounds, const Bounds& ownBounds,
                      std::optional<float> stated) const;
    void describeView(const FrameView& view, const std::vector<float>& positions, const std::string& input) const;
    std::uint64_t frameBytes(const FrameView& view) const;
    unsigned chooseWorkers(std::uint64_t bytesPerFrame) const;
    void checkMemory(const FrameView& view, unsigned workers) const;
    void work(ParticleSurface& surface);
    void meshOne(ParticleSurface& surface, std::size_t index);
    void fail(std::size_t index, const std::string& message);

    // Held by reference; runFrames' arguments outlive the Run it builds.
    const RunPlan& plan;
    const MeshOptions& options;
    const SurfaceLibrary& library;
    const Reporting& reporting;
    ProgressLine progress;
    // Set in execute before any worker starts and only read afterwards. It stays empty with
    // --camera-per-frame, or when no frame could be read during setup.
    std::optional<FrameView> sharedView; // nothing with --camera-per-frame
    // Feeds the memory estimate, so the estimate covers the larger of the two frames rather than
    // whichever frame a worker holds.
    std::size_t largestParticles = 0; // of the first and last frames
    // Fixed before the workers start; meshOne reads it to check memory per frame against the whole
    // run.
    unsigned workers = 1;

    // Each fetch-and-increment hands one index to exactly one worker.
    std::atomic<std::size_t> nextFrame{0};
    // Checked before a worker takes its next frame, so frames already being meshed still finish.
    std::atomic<bool> stop{false};
    // Atomic because every worker updates them; execute reads them after the threads are joined.
    std::atomic<std::size_t> written{0}, skipped{0};
    std::mutex failuresMutex;
    // Indexes in the order frames failed, guarded by failuresMutex; execute sorts them for the
    // summary.
    std::vector<std::size_t> failures;
};

// Reads one frame and returns its read time through milliseconds. The warning about skipped NaN or
// infinite points appears even when the frame later fails.
kyformats::ParticleData Run::load(const FrameTask& frame, double& milliseconds) const
{
    const auto start = Clock::now();
    kyformats::ParticleData data = kyformats::loadParticleFile(frame.input, plan.load);
    milliseconds = millisecondsSince(start);
    if (data.nonFiniteSkipped > 0 && !reporting.quiet)
        warn(frame.input + ": skipped " + countOf(data.nonFiniteSkipped, "particle", "particles") +
             " with NaN or infinite coordinates");
    return data;
}

std::optional<float> Run::statedRadius(const kyformats::ParticleData& data) const
{
    // A radius given on the command line acts exactly like one the file states.
    return options.request.sphereRadius ? options.request.sphereRadius : data.radius;
}

// bounds: what the camera frames; ownBounds: the positions' own.
FrameView Run::viewFor(const std::vector<float>& positions, const Bounds& bounds, const Bounds& ownBounds,
                       std::optional<float> stated) const
{
    const SurfaceOptions& surface = options.request.surface;
    FrameView view;
    view.camera = chooseCamera(options.request.view, plan.viewport, bounds);
    view.choice = chooseParameters(positions, view.camera.matrix, plan.viewport, surface, stated, &ownBounds);
    // A cloud smaller than one particle (a single particle, or all in one
    // point) is framed by the particles' radius instead.
    const Vec3 half = (bounds.max - bounds.min) * 0.5;
    // Only a non-empty cloud whose camera has a look-at is reframed.
    if (!bounds.empty && view.camera.lookAt && std::sqrt(dot(half, half)) < view.choice.particleRadius)
    {
        view.camera = chooseCamera(options.request.view, plan.viewport, bounds, view.choice.particleRadius);
        // The parameters depend on the camera matrix, so they are chosen again after the camera
        // changes.
        view.choice = chooseParameters(positions, view.camera.matrix, plan.viewport, surface, stated, &ownBounds);
    }
    return view;
}

void Run::describeView(const FrameView& view, const std::vector<float>& positions, const std::string& input) const
{
    // Warns when the radius could not be measured and a fallback was used, but not for a frame
    // with no positions at all.
    if (view.choice.radiusSource == "fallback" && !reporting.quiet && !positions.empty())
    {
        char radius[32];
        std::snprintf(radius, sizeof radius, "%g", view.choice.particleRadius);
        warn(input + ": too few distinct particles to measure their spacing; using radius " + radius +
             " (set --particle-radius or --sphere-radius)");
    }
    if (reporting.verbose)
        std::printf("%s\ncamera: %s\n", describeChoice(view.choice).c_str(),
                    cameraOptions(view.camera, plan.viewport).c_str());
}

// Estimates one frame's memory from the largest input file and the largest particle count seen,
// not from the current frame's. The preview share comes from the first frame, since planFrames
// gives either every frame a preview or none.
std::uint64_t Run::frameBytes(const FrameView& view) const
{
    FrameFootprint footprint;
    footprint.viewport = plan.viewport;
    footprint.cellSize = view.choice.cellSize;
    footprint.levels = options.request.surface.levels.value_or(1);
    footprint.fileBytes = plan.largestInputBytes;
    footprint.particles = largestParticles;
    footprint.preview = !plan.frames.front().previewPath.empty();
    return estimateFrameBytes(footprint);
}

// Starts from --jobs or the core count (at least 1), never more than the frame count. Without
// --jobs the count is lowered to what the memory limit holds: 8 cores and 5 frames give 5; 4 GB
// over 1.5 GB per frame gives 2, and clamp(2, 1, 5) gives 2.
unsigned Run::chooseWorkers(std::uint64_t bytesPerFrame) const
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned count = options.jobs.value_or(cores);
    count = static_cast<unsigned>(std::min<std::size_t>(count, plan.frames.size()));
    count = std::max(count, 1u);
    // An explicit --jobs is never lowered here; checkMemory refuses it instead if it doesn't fit.
    if (plan.memoryLimit && !options.jobs)
        count = static_cast<unsigned>(
            std::clamp<std::uint64_t>(*plan.memoryLimit / std::max<std::uint64_t>(bytesPerFrame, 1), 1, count));
    return count;
}

// Throws when one frame's estimate times the worker count exceeds the limit. The message suggests
// fewer --jobs only when several workers run, and --max-memory only when the limit came from
// available memory.
void Run::checkMemory(const FrameView& view, unsigned workerCount) const
{
    if (!plan.memoryLimit)
        return;
    const std::uint64_t each = frameBytes(view);
    if (each * workerCount <= *plan.memoryLimit)
        return;
    char cell[32];
    std::snprintf(cell, sizeof cell, "%g", view.choice.cellSize);
    std::string needs = "meshing at " + std::to_string(plan.viewport.width) + "x" +
                        std::to_string(plan.viewport.height) + " with cell size " + cell + " needs about " +
                        formatBytes(each * workerCount);
    if (workerCount > 1)
        needs += " (" + formatBytes(each) + " for each of " + std::to_string(workerCount) + " workers)";
    throw std::runtime_error(needs + ", more than the " + formatBytes(*plan.memoryLimit) +
                             (options.request.maxMemory.empty() ? " available" : " allowed by --max-memory") +
                             "; use a larger --cell-size or a smaller --size" +
                             (workerCount > 1 ? std::string(" or fewer --jobs") : std::string()) +
                             (options.request.maxMemory.empty() ? " (or set --max-memory)" : ""));
}

// The line is printed at once, outside the lock. Only the failure list is guarded. With
// --fail-fast, stop keeps workers from taking new frames.
void Run::fail(std::size_t index, const std::string& message)
{
    std::fputs(("kysurface: " + message + "\n").c_str(), stderr);
    const std::lock_guard<std::mutex> lock(failuresMutex);
    failures.push_back(index);
    if (options.failFast)
        stop = true;
}

// Meshes one frame and writes its mesh and, when asked, its preview. Every throw, including
// checkMemory's, reaches work and becomes this frame's failure.
void Run::meshOne(ParticleSurface& particleSurface, std::size_t index)
{
    const FrameTask& frame = plan.frames[index];
    namespace fs = std::filesystem;
    std::error_code error;
    // exists with an error_code doesn't throw and gives false on error. A frame is skipped only
    // when its mesh and any requested preview are both present.
    if (options.skipExisting && fs::exists(kyformats::pathFromUtf8(frame.meshPath), error) &&
        (frame.previewPath.empty() || fs::exists(kyformats::pathFromUtf8(frame.previewPath), error)))
    {
        ++skipped;
        return;
    }
    double readMilliseconds = 0;
    const kyformats::ParticleData data = load(frame, readMilliseconds);
    FrameView view;
    // Without a shared view, each frame gets its own camera, parameters and memory check.
    if (sharedView)
        view = *sharedView;
    else
    {
        const Bounds bounds = boundsOf(data.positions);
        view = viewFor(data.positions, bounds, bounds, statedRadius(data));
        describeView(view, data.positions, frame.input);
        checkMemory(view, workers);
    }
    // The out-of-view warning applies only to the shared automatic camera fixed from the first and
    // last frames.
    if (data.count() == 0 && !reporting.quiet)
        warn(frame.input + ": no particles");
    else if (sharedView && plan.sequence && cameraIsAutomatic(options.request.view) && !reporting.quiet)
        if (const std::size_t outside = particlesOutOfView(data.positions, view.camera.matrix))
            warn(frame.input + ": " + countOf(outside, "particle is", "particles are") +
                 " out of the sequence's view (use --camera-per-frame, or set the camera)");

    const MeshedFrame meshed = meshFrame(particleSurface.surface(), data.positions, view.camera.matrix,
                                         plan.viewport, options.request.surface, view.choice);
    const kyformats::SurfaceMesh& mesh = meshed.mesh;
    // With --fail-on-empty the frame fails before anything is written; otherwise the empty mesh is
    // still written.
    if (mesh.triangleCount() == 0)
    {
        if (options.failOnEmpty)
            throw std::runtime_error(frame.input + ": the mesh is empty (--fail-on-empty)");
        if (!reporting.quiet && data.count() > 0)
            warn(frame.input + ": the mesh is empty (are the particles in view?)");
    }
    const std::string cameraComment = "camera: " + cameraOptions(view.camera, plan.viewport);
    kyformats::writeMeshFile(frame.meshPath, mesh, cameraComment);
    // The particles are overlaid on the preview only with --preview-particles.
    if (!frame.previewPath.empty())
        kyformats::writePngFile(frame.previewPath, plan.viewport.width, plan.viewport.height,
                                renderPreview(mesh, view.camera.matrix, plan.viewport.width, plan.viewport.height,
                                              options.previewParticles ? &data.positions : nullptr,
                                              view.choice.particleRadius));
    // Counted only after both files are written.
    ++written;
    std::string line;
    char text[512];
    // Verbose mode prints one line per frame; a single non-sequence run prints a short "wrote"
    // line. Otherwise line stays empty and nothing is printed.
    if (reporting.verbose)
    {
        std::snprintf(text, sizeof text, ", read %.2f ms; %zu vertices, %zu triangles, buildMesh %.2f ms, mesh steps %.2f ms -> ",
                      readMilliseconds, mesh.vertexCount(), mesh.triangleCount(), meshed.buildMilliseconds, meshed.stepsMilliseconds);
        line = frame.input + ": " + countOf(data.count(), "particle", "particles") + text + frame.meshPath + (frame.previewPath.empty() ? "" : ", " + frame.previewPath) + "\n";
    }
    else if (!plan.sequence && !reporting.quiet)
    {
        std::snprintf(text, sizeof text, " (%zu vertices, %zu triangles)", mesh.vertexCount(), mesh.triangleCount());
        line = "wrote " + frame.meshPath + text + (frame.previewPath.empty() ? "" : " and " + frame.previewPath) + "\n";
    }
    std::fputs(line.c_str(), stdout);
}

// Each worker loops on its own surface. An exception from meshOne becomes that frame's failure,
// and the progress line moves on for written, skipped and failed frames alike.
void Run::work(ParticleSurface& surface)
{
    while (!stop)
    {
        const std::size_t index = nextFrame++;
        if (index >= plan.frames.size())
            return;
        try
        {
            meshOne(surface, index);
        }
        catch (const std::exception& error)
        {
            fail(index, error.what());
        }
        progress.frameFinished();
    }
}

// Reads the first readable frame, merged with the last frame's bounds, to fix the shared view. It
// then sizes the worker count from that view, checks memory, runs the workers, and reports a
// summary and exit status.
int Run::execute()
{
    // The sequence's camera frames the first frame that can be read together
    // with the last one, so the motion between them stays in view. The last
    // frame is read on a thread of its own meanwhile; when it can't be read,
    // its worker reports it.
    struct LastFrame
    {
        std::size_t particles;
        Bounds bounds;
    };
    std::future<std::optional<LastFrame>> lastFrame;
    // The last frame is read in parallel only when one view is shared and there are several
    // frames.
    if (!options.cameraPerFrame && plan.frames.size() > 1)
        lastFrame = std::async(std::launch::async, [this]() -> std::optional<LastFrame> {
            try
            {
                const kyformats::ParticleData last = kyformats::loadParticleFile(plan.frames.back().input, plan.load);
                return LastFrame{last.count(), boundsOf(last.positions)};
            }
            catch (const std::exception&)
            {
                // The read error is dropped here; the last frame's own worker reads it again and
                // reports it.
                return std::nullopt;
            }
        });
    // The outer optional means "future already read", since a future can be read only once; the
    // inner one means "last frame could be read".
    std::optional<std::optional<LastFrame>> lastRead;
    std::optional<FrameView> firstView;
    // Frames are tried in order until one can be read and gives a view.
    for (std::size_t index = 0; index < plan.frames.size() && !firstView; ++index)
    {
        try
        {
            const kyformats::ParticleData first = kyformats::loadParticleFile(plan.frames[index].input, plan.load);
            largestParticles = std::max(largestParticles, first.count());
            const Bounds firstBounds = boundsOf(first.positions);
            Bounds bounds = firstBounds;
            // No merge when the readable frame is itself the last frame.
            if (!options.cameraPerFrame && plan.frames.size() > index + 1)
            {
                if (!lastRead)
                    lastRead = lastFrame.get();
                if (const std::optional<LastFrame>& lastData = *lastRead)
                {
                    largestParticles = std::max(largestParticles, lastData->particles);
                    const Bounds& last = lastData->bounds;
                    // Union of two boxes: (0,0,0)-(1,1,1) with (0.5,-1,0)-(2,1,1) gives
                    // (0,-1,0)-(2,1,1). An empty box adds nothing.
                    if (bounds.empty)
                        bounds = last;
                    else if (!last.empty)
                        bounds = {{std::min(bounds.min.x, last.min.x), std::min(bounds.min.y, last.min.y),
                                   std::min(bounds.min.z, last.min.z)},
                                  {std::max(bounds.max.x, last.max.x), std::max(bounds.max.y, last.max.y),
                                   std::max(bounds.max.z, last.max.z)},
                                  false};
                }
            }
            // The camera frames the merged bounds, while the parameters are measured on the first
            // frame's own bounds.
            firstView = viewFor(first.positions, bounds, firstBounds, statedRadius(first));
            // With --camera-per-frame, each frame describes its own view in meshOne instead.
            if (!options.cameraPerFrame)
                describeView(*firstView, first.positions, plan.frames[index].input);
        }
        catch (const UsageError&)
        {
            throw;
        }
        catch (const std::exception&)
        {
            // For a single input or with --fail-fast, a read error here ends the run at once.
            if (options.failFast || !plan.sequence)
                throw;
            // That frame's worker reports it; the camera comes from the next.
        }
    }
    // With --camera-per-frame, firstView still sizes the workers but is not shared.
    if (!options.cameraPerFrame)
        sharedView = firstView;

    // When no frame could be read, chooseWorkers(0) ignores memory, because the limit is divided
    // by at least 1.
    if (firstView)
    {
        workers = chooseWorkers(frameBytes(*firstView));
        checkMemory(*firstView, workers);
    }
    else
        workers = chooseWorkers(0);
    if (reporting.verbose && plan.sequence)
        std::printf("%s\n", countOf(workers, "worker", "workers").c_str());

    // One surface per worker, all created before any thread starts, so no two threads share one.
    std::vector<ParticleSurface> surfaces;
    for (unsigned w = 0; w < workers; ++w)
        surfaces.push_back(library.createSurface());
    // A single worker runs on the calling thread.
    if (workers == 1)
        work(surfaces.front());
    else
    {
        std::vector<std::thread> threads;
        for (ParticleSurface& surface : surfaces)
            threads.emplace_back([this, &surface] { work(surface); });
        for (std::thread& thread : threads)
            thread.join();
    }
    progress.finish();

    // A single frame reports only its status; fail has already printed its error.
    if (!plan.sequence)
        return failures.empty() ? exitSuccess : exitFileError;
    // The summary is left out when --fail-fast stopped the run early.
    if (!reporting.quiet && !reporting.verbose && !(options.failFast && !failures.empty()))
    {
        std::string summary = "wrote " + countOf(written, "mesh", "meshes");
        if (skipped > 0)
            summary += ", skipped " + std::to_string(skipped.load()) + " already written";
        std::printf("%s into %s\n", summary.c_str(), folderOf(plan.frames.front().meshPath).c_str());
    }
    if (failures.empty())
        return exitSuccess;
    if (!options.failFast)
    {
        // Sorted into frame order. At most ten names are listed: 13 failures give ten names and
        // "and 3 more".
        std::sort(failures.begin(), failures.end());
        std::string list;
        const std::size_t shown = std::min<std::size_t>(failures.size(), 10);
        for (std::size_t k = 0; k < shown; ++k)
            list += (k == 0 ? "" : ", ") + plan.frames[failures[k]].input;
        if (failures.size() > shown)
            list += " and " + std::to_string(failures.size() - shown) + " more";
        std::fputs(("kysurface: " + std::to_string(failures.size()) + " of " + std::to_string(plan.frames.size()) +
                    " frames failed: " + list + "\n")
                       .c_str(),
                   stderr);
    }
    // Any failed frame makes the whole run exit with the file-error status.
    return exitFileError;
}
} // namespace

// The Run lives only for this call, inside the lifetime of its referenced arguments.
int runFrames(const RunPlan& plan, const MeshOptions& options, const SurfaceLibrary& library)
{
    Run run(plan, options, library);
    return run.execute();
}

} // namespace kysurface
