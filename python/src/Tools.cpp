// read_particles, look_at, perspective, frame, suggest_parameters and
// mesh_points. Each is a thin layer over KyHost, the C++ every host of this
// project links, so a file, a camera or a mesh comes out of Python exactly as
// it comes out of kysurface.

#include "Tools.h"

#include "Arguments.h"
#include "ArrayViews.h"
#include "LibraryLoading.h"
#include "Matrices.h"
#include "PointArrays.h"
#include "Surface.h"

#include "formats/ParticleFile.h"
#include "host/SurfacePipeline.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>

namespace kypython
{
namespace
{
namespace py = pybind11;

// A file's particles as read_particles returns them.
struct Particles
{
    // Adds the tool functions and their two result types, Particles and SuggestedParameters, to
    // the module. Each function that takes points first calls sourceOf with the GIL held, which
    // either borrows a Particles object's data with its stated radius or checks an array, and
    // every other argument is validated too, so mistakes raise before any work. With the GIL
    // released, framePositions then yields packed finite positions, the camera is the given one or
    // one framed around those positions, and kyhost's chooseParameters and meshFrame do the rest.
    // mesh_points meshes with a ParticleSurface's lent object when given one, else with a library
    // object made for the call.
    kyformats::ParticleData data;
};

const char* const particlesDoc = R"(The particles of one file, as read_particles() returns them.

positions: (N, 3) float32 world-space x, y, z (a view that keeps this object
alive); radius: the particles' radius the file states (a VTK field array
`radius` or `particle_radius`, a PLY comment), or None; format: what the
reader found, e.g. "VTK legacy, binary, UNSTRUCTURED_GRID, float";
attributes: (name, components, type) of the file's other per-particle arrays;
non_finite_skipped: particles dropped for a NaN or infinite coordinate.
Particles can be passed wherever points are taken; mesh_points and
suggest_parameters then also use the stated radius.)";

// Positions to work on, and the radius their file states.
struct PointSource
{
    // A reference to the caller's object: when it is a Particles, the particles pointer below
    // points into it, and it stays alive while the GIL is released.
    py::object keepAlive;
    // Set only for a plain array; PointArray holds its own reference to the converted array.
    std::optional<PointArray> array;         // copied later, without the GIL
    // Non-null only when the input was a Particles, in which case the array is left empty.
    const kyformats::ParticleData* particles = nullptr;
    std::optional<float> statedRadius;
};

// A Particles is recognised before any conversion, so its file radius reaches the pipeline;
// converting it through __array__ would give the positions alone.
PointSource sourceOf(py::handle points)
{
    PointSource source;
    source.keepAlive = py::reinterpret_borrow<py::object>(points);
    if (py::isinstance<Particles>(points))
    {
        source.particles = &points.cast<const Particles&>().data;
        source.statedRadius = source.particles->radius;
    }
    else
        source.array = checkPoints(points);
    return source;
}

// The positions as kysurface holds a frame: packed floats, particles with a
// NaN or infinite coordinate dropped. No GIL needed.
std::vector<float> framePositions(const PointSource& source)
{
    // Positions from a file are copied as they stand, with no dropNonFinite pass.
    if (source.particles)
        return source.particles->positions;
    // An array goes through a ParticleData so it gets the same dropping a file does: rows (0, 0,
    // 0), (NaN, 1, 2), (1, 1, 1) leave six floats.
    kyformats::ParticleData data;
    copyPoints(*source.array, data.positions);
    kyformats::dropNonFinite(data);
    // Moving out avoids a second copy of the positions.
    return std::move(data.positions);
}

kyhost::Vec3 vectorOf(py::handle value, const char* name)
{
    try
    {
        // reinterpret_borrow checks nothing; the isinstance test comes first in the condition, so
        // size() is only asked of a real sequence. A non-numeric item throws cast_error, caught
        // below, so the string "abc", a sequence of three, gets the same ValueError as a wrong
        // length or a NaN.
        const py::sequence values = py::reinterpret_borrow<py::sequence>(value);
        if (py::isinstance<py::sequence>(value) && values.size() == 3)
        {
            const kyhost::Vec3 v{values[0].cast<double>(), values[1].cast<double>(), values[2].cast<double>()};
            if (std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))
                return v;
        }
    }
    catch (const py::cast_error&)
    {
    }
    throw py::value_error(std::string(name) + " must be three finite numbers x, y, z");
}

kyhost::Viewport wholeViewportOf(py::handle value)
{
    const auto [width, height] = viewportOf(value);
    // The conditions are written negated so that NaN, which fails every comparison, is refused;
    // (1280, 720.5) fails the whole-number test, (1280.0, 720.0) passes.
    if (!(width >= 1 && height >= 1 && width <= 16384 && height <= 16384) || width != std::floor(width) ||
        height != std::floor(height))
        throw py::value_error("viewport must be whole numbers of pixels from 1 to 16384");
    // The checks above bound both values to whole numbers from 1 to 16384, which int holds
    // exactly.
    return {static_cast<int>(width), static_cast<int>(height)};
}

void checkLookAt(const kyhost::LookAt& camera, double aspect)
{
    // An eye equal to the target leaves no viewing direction.
    const kyhost::Vec3 forward = camera.target - camera.eye;
    if (kyhost::dot(forward, forward) == 0)
        throw py::value_error("eye and target must differ");
    // The cross product of two unit vectors has the sine of their angle as its length, so a
    // squared length under 1e-12 means up lies within about 1e-6 radians of the viewing direction
    // or its opposite.
    const kyhost::Vec3 side = kyhost::cross(kyhost::normalized(forward), kyhost::normalized(camera.up));
    if (kyhost::dot(side, side) < 1e-12)
        throw py::value_error("up must not be parallel to the viewing direction");
    if (!(camera.fovDegrees > 0 && camera.fovDegrees < 180))
        throw py::value_error("fov must be between 0 and 180 degrees");
    // Negated comparisons reject NaN for near and far; far must also be finite, while an infinite
    // near already fails far > near.
    if (!(camera.nearPlane > 0) || !(camera.farPlane > camera.nearPlane) || !std::isfinite(camera.farPlane))
        throw py::value_error("near and far must satisfy 0 < near < far");
    if (!(aspect > 0) || !std::isfinite(aspect))
        throw py::value_error("aspect must be a positive number (width / height)");
}

// The explicit values of mesh_points and suggest_parameters, checked as
// kysurface checks its options.
kyhost::SurfaceOptions surfaceOptions(std::optional<float> cellSize, std::optional<float> particleRadius,
                                      std::optional<long long> depthBlurPasses, std::optional<long long> smoothingPasses,
                                      std::optional<long long> levels, std::optional<double> depthBias,
                                      const std::string& winding)
{
    kyhost::SurfaceOptions options;
    // Each option is checked only when given; an unset optional stays unset in the options.
    if (cellSize && !(*cellSize > 0 && std::isfinite(*cellSize)))
        throw py::value_error("cell_size must be a positive number of viewport units");
    if (particleRadius && !(*particleRadius > 0 && std::isfinite(*particleRadius)))
        throw py::value_error("particle_radius must be a positive number");
    // abs(NaN) <= 10 is false, so NaN is refused along with out-of-range values.
    if (depthBias && !(std::abs(*depthBias) <= 10))
        throw py::value_error("depth_bias must be a number of particle radii from -10 to 10");
    // Here levels may be 0; it is cast to unsigned only after this range check, without countOf.
    if (levels && !(*levels >= 0 && *levels <= 10))
        throw py::value_error("levels must be from 0 to 10");
    // Called only for its check: an unknown winding raises here, and the text itself is stored
    // below.
    counterClockwiseOf(winding);
    options.cellSize = cellSize;
    options.particleRadius = particleRadius;
    if (depthBlurPasses)
        options.depthBlurPasses = countOf(*depthBlurPasses, "depth_blur_passes");
    if (smoothingPasses)
        options.smoothingPasses = countOf(*smoothingPasses, "smoothing_passes");
    if (levels)
        options.levels = static_cast<unsigned>(*levels);
    options.depthBias = depthBias;
    options.winding = winding;
    return options;
}

std::optional<float> statedRadiusOf(std::optional<float> given, const PointSource& source)
{
    if (given && !(*given > 0 && std::isfinite(*given)))
        throw py::value_error("stated_radius must be a positive number");
    // An explicit stated_radius wins over the radius a Particles file states; with neither, the
    // result is empty.
    return given ? given : source.statedRadius;
}

// The camera given, or none (to be framed from the positions).
std::optional<kyhost::Matrix> givenCamera(py::handle viewProjection, py::handle columnMajor)
{
    // With neither camera argument, callers frame a camera from the positions; how both together
    // are treated is left to chooseMatrix.
    if (viewProjection.is_none() && columnMajor.is_none())
        return std::nullopt;
    return chooseMatrix(viewProjection, columnMajor);
}

kyhost::Matrix framedCamera(const std::vector<float>& positions, const kyhost::Viewport& viewport, double fov = 45)
{
    // The aspect comes from whole pixels (1280 by 720 gives 1.777...) and is used both to fit the
    // bounds and to build the projection.
    const double aspect = static_cast<double>(viewport.width) / viewport.height;
    return kyhost::viewProjection(kyhost::frameBounds(kyhost::boundsOf(positions), aspect, fov), aspect);
}

std::string optionalText(const std::optional<double>& value)
{
    // Python's float repr gives the shortest text that reads back to the same value, e.g. -0.15
    // rather than a long expansion.
    return value ? py::repr(py::float_(*value)).cast<std::string>() : "None";
}

void bindParticles(py::module_& m)
{
    // Particles holds plain C++ data; positions are exposed as a view tied to the Python object,
    // the other fields as new Python objects converted on each access.
    py::class_<Particles>(m, "Particles", particlesDoc)
        .def_property_readonly(
            "positions",
            [](py::object self) { return rowsView(self.cast<Particles&>().data.positions, self); },
            "(N, 3) float32 positions in world units (a view that keeps this object alive).")
        .def_property_readonly(
            "radius", [](const Particles& p) { return p.data.radius; },
            "The particles' radius as the file states it (world units), or None.")
        .def_property_readonly(
            "format", [](const Particles& p) { return p.data.format; }, "The format the reader found.")
        .def_property_readonly(
            "attributes",
            [](const Particles& p) {
                py::list attributes;
                for (const kyformats::ParticleAttribute& a : p.data.attributes)
                    attributes.append(py::make_tuple(a.name, a.components, a.type));
                return attributes;
            },
            "The file's per-particle arrays as (name, components, type) tuples.")
        .def_property_readonly(
            "non_finite_skipped", [](const Particles& p) { return p.data.nonFiniteSkipped; },
            "Particles dropped for a NaN or infinite coordinate.")
        .def(
            "__array__",
            [](py::object self, py::object dtype) {
                // Going through the positions property gives a view that keeps self alive; astype
                // returns a new array in the requested dtype.
                py::object positions = self.attr("positions");
                return dtype.is_none() ? positions : positions.attr("astype")(dtype);
            },
            py::arg("dtype") = py::none(),
            "__array__(dtype=None) -> ndarray\n\nThe positions, so numpy and ParticleSurface.build take "
            "Particles as they are.")
        .def("__len__", [](const Particles& p) { return p.data.count(); }, "The number of particles.")
        .def("__repr__", [](const Particles& p) {
            return "<kyextensions.Particles " + std::to_string(p.data.count()) + " particles, " + p.data.format +
                   (p.data.radius ? ", radius " + py::repr(py::float_(*p.data.radius)).cast<std::string>() : "") +
                   ">";
        });
}

void bindChoice(py::module_& m)
{
    // Binds kyhost's SurfaceChoice read-only, so a value from suggest_parameters can be handed
    // back unchanged to mesh_points as parameters; optional fields read as None when empty.
    py::class_<kyhost::SurfaceChoice>(m, "SuggestedParameters",
                                      "The values kysurface would use for a frame and a camera, from "
                                      "suggest_parameters().\nPass it to mesh_points(parameters=...) to mesh a whole "
                                      "sequence with the first frame's values,\nas kysurface does.")
        .def_readonly("particle_radius", &kyhost::SurfaceChoice::particleRadius,
                      "The library's particle radius, world units.")
        .def_readonly("cell_size", &kyhost::SurfaceChoice::cellSize, "Grid spacing, viewport units.")
        .def_readonly("depth_blur_passes", &kyhost::SurfaceChoice::depthBlurPasses,
                      "The library's depth smoothing passes.")
        .def_readonly("depth_bias", &kyhost::SurfaceChoice::depthBias,
                      "Particle radii the mesh is moved towards the viewer (negative: away).")
        .def_readonly("spacing", &kyhost::SurfaceChoice::spacing,
                      "Median nearest-neighbour distance, world units, or None when not measured.")
        .def_readonly("screen_radius", &kyhost::SurfaceChoice::screenRadius,
                      "Median particle radius on screen, viewport units, or None.")
        .def_readonly("radius_source", &kyhost::SurfaceChoice::radiusSource,
                      "How the radius was found: \"measured\", \"file\", \"option\" or \"fallback\".")
        .def_readonly("cell_source", &kyhost::SurfaceChoice::cellSource,
                      "How the cell size was found: \"measured\", \"option\" or \"fallback\".")
        .def("__str__", &kyhost::describeChoice)
        .def("__repr__", [](const kyhost::SurfaceChoice& c) {
            return "<kyextensions.SuggestedParameters particle_radius=" + floatText(c.particleRadius) +
                   " cell_size=" + floatText(c.cellSize) + " depth_blur_passes=" +
                   std::to_string(c.depthBlurPasses) + " depth_bias=" + optionalText(c.depthBias) + " spacing=" +
                   optionalText(c.spacing) + " screen_radius=" + optionalText(c.screenRadius) + ">";
        });
}
} // namespace

void bindTools(py::module_& m)
{
    bindParticles(m);
    bindChoice(m);

    m.def(
        "read_particles",
        [](const std::filesystem::path& path, long long rawStride, std::optional<std::array<long long, 3>> columns) {
            // Twelve bytes is one x, y, z record of float32.
            if (rawStride < 12)
                throw py::value_error("raw_stride must be at least 12 bytes");
            kyformats::LoadOptions options;
            if (columns)
            {
                std::array<std::size_t, 3> counted{};
                for (int axis = 0; axis < 3; ++axis)
                {
                    // Columns are 1-based, so columns=(2, 3, 4) reads x from the second column;
                    // they are converted to size_t only after this check.
                    if ((*columns)[axis] < 1)
                        throw py::value_error("columns are counted from 1");
                    counted[axis] = static_cast<std::size_t>((*columns)[axis]);
                }
                options.textColumns = counted;
            }
            std::error_code error;
            // The error_code form never throws, and a path whose existence cannot be determined
            // also counts as missing. The tuple (errno, message, path) is the form from which
            // OSError fills errno, strerror and filename.
            if (!std::filesystem::exists(path, error))
            {
                PyErr_SetObject(PyExc_FileNotFoundError,
                                py::make_tuple(ENOENT, "No such particle file", path.string()).ptr());
                throw py::error_already_set();
            }
            options.rawStrideBytes = static_cast<std::size_t>(rawStride);
            Particles particles;
            // Reading runs without the GIL; the Particles is plain C++, so filling it needs no
            // Python. A ParticleFormatError thrown here reaches Python as ParticleFileError once
            // the GIL is taken back.
            py::gil_scoped_release release;
            particles.data = kyformats::loadParticleFile(path.string(), options);
            return particles;
        },
        py::arg("path"), py::kw_only(), py::arg("raw_stride") = 12, py::arg("columns") = py::none(),
        "read_particles(path, *, raw_stride=12, columns=None) -> Particles\n\n"
        "Reads a particle file the way kysurface does, the format chosen by the extension:\n"
        ".vtk (legacy, ASCII or binary), .vtu, .ply, .bgeo, .xyz/.csv, .npy (float32 or float64,\n"
        "shape (N, 3)) and .raw/.bin (float32 records raw_stride bytes apart). Particles with a\n"
        "NaN or infinite coordinate are dropped and counted. columns: the (x, y, z) columns of a\n"
        ".xyz/.csv file, counted from 1 (default: the first three). Raises FileNotFoundError when the\n"
        "file is missing and ParticleFileError (a ValueError) with the reader's message naming\n"
        "the file and the line, element or byte when it can't be read.");

    m.def(
        "look_at",
        [](py::object eye, py::object target, py::object up, double fov, double nearPlane, double farPlane,
           double aspect) {
            kyhost::LookAt camera;
            // Each vector is checked before any camera math, and the error names the argument,
            // e.g. eye.
            camera.eye = vectorOf(eye, "eye");
            camera.target = vectorOf(target, "target");
            camera.up = vectorOf(up, "up");
            camera.fovDegrees = fov;
            camera.nearPlane = nearPlane;
            camera.farPlane = farPlane;
            // All camera values are validated together here, before kyhost builds the matrix.
            checkLookAt(camera, aspect);
            // rowsOf returns the matrix in the mathematical (row, column) layout as a (4, 4)
            // float32 array.
            return rowsOf(kyhost::viewProjection(camera, aspect));
        },
        py::arg("eye"), py::arg("target"), py::arg("up") = py::make_tuple(0, 1, 0), py::kw_only(),
        py::arg("fov") = 45.0, py::arg("near") = 0.1, py::arg("far") = 100.0, py::arg("aspect") = 1280.0 / 720.0,
        "look_at(eye, target, up=(0, 1, 0), *, fov=45.0, near=0.1, far=100.0, aspect=16/9) -> ndarray\n\n"
        "The world-to-clip matrix of a right-handed perspective camera at eye looking at target\n"
        "(OpenGL conventions: clip depth from -w at near to +w at far), as kysurface builds it.\n"
        "fov: vertical field of view in degrees; aspect: viewport width / height. Returns a (4, 4)\n"
        "float32 array in the mathematical layout, ready for ParticleSurface(view_projection=...).");

    m.def(
        "perspective",
        [](double fov, double aspect, double nearPlane, double farPlane) {
            kyhost::LookAt camera;
            // Only the target is set; the other LookAt fields keep their defaults, and a target at
            // (0, 0, -1) looks down -z.
            camera.target = {0, 0, -1};
            camera.fovDegrees = fov;
            camera.nearPlane = nearPlane;
            camera.farPlane = farPlane;
            // checkLookAt rejects a bad fov, near, far or aspect here too.
            checkLookAt(camera, aspect);
            return rowsOf(kyhost::viewProjection(camera, aspect));
        },
        py::arg("fov"), py::arg("aspect"), py::arg("near") = 0.1, py::arg("far") = 100.0,
        "perspective(fov, aspect, near=0.1, far=100.0) -> ndarray\n\n"
        "The projection alone (eye at the origin looking down -z, y up): a (4, 4) float32 array in\n"
        "the mathematical layout. Multiply by a view matrix for a camera: proj @ view.");

    m.def(
        "frame",
        [](py::handle points, py::object viewport, double fov) {
            const PointSource source = sourceOf(points);
            const kyhost::Viewport size = wholeViewportOf(viewport);
            // frame builds no LookAt, so fov is checked on its own.
            if (!(fov > 0 && fov < 180))
                throw py::value_error("fov must be between 0 and 180 degrees");
            kyhost::Matrix camera;
            {
                // The release is scoped to the computation so that rowsOf, which creates a numpy
                // array, runs with the GIL again.
                py::gil_scoped_release release;
                camera = framedCamera(framePositions(source), size, fov);
            }
            return rowsOf(camera);
        },
        py::arg("points"), py::arg("viewport") = py::make_tuple(1280, 720), py::kw_only(), py::arg("fov") = 45.0,
        "frame(points, viewport=(1280, 720), *, fov=45.0) -> ndarray\n\n"
        "kysurface's automatic camera: the particles' bounding sphere seen from the front, a little\n"
        "right and above, filling the narrower field of view. points: an (N, 3) array or Particles.\n"
        "Returns a (4, 4) float32 array in the mathematical layout.");

    m.def(
        "suggest_parameters",
        [](py::handle points, py::object viewProjection, py::object viewport, py::object columnMajor,
           std::optional<float> particleRadius, std::optional<float> cellSize, std::optional<long long> depthBlurPasses,
           std::optional<double> depthBias, std::optional<float> statedRadius) {
            const PointSource source = sourceOf(points);
            const kyhost::Viewport size = wholeViewportOf(viewport);
            const std::optional<kyhost::Matrix> given = givenCamera(viewProjection, columnMajor);
            // suggest_parameters takes no smoothing passes, levels or winding, so those are passed
            // as empty and "ccw".
            const kyhost::SurfaceOptions options =
                surfaceOptions(cellSize, particleRadius, depthBlurPasses, std::nullopt, std::nullopt, depthBias, "ccw");
            // All validation, including the stated radius, happens before the GIL is released.
            const std::optional<float> stated = statedRadiusOf(statedRadius, source);
            py::gil_scoped_release release;
            const std::vector<float> positions = framePositions(source);
            // Without a camera this is frame()'s camera at its default fov of 45 degrees.
            const kyhost::Matrix camera = given ? *given : framedCamera(positions, size);
            // The SurfaceChoice is converted to SuggestedParameters after the release ends and the
            // GIL is held again.
            return kyhost::chooseParameters(positions, camera, size, options, stated);
        },
        py::arg("points"), py::arg("view_projection") = py::none(), py::arg("viewport") = py::make_tuple(1280, 720),
        py::kw_only(), py::arg("column_major") = py::none(), py::arg("particle_radius") = py::none(),
        py::arg("cell_size") = py::none(), py::arg("depth_blur_passes") = py::none(),
        py::arg("depth_bias") = py::none(), py::arg("stated_radius") = py::none(),
        "suggest_parameters(points, view_projection=None, viewport=(1280, 720), *, column_major=None,\n"
        "                   particle_radius=None, cell_size=None, depth_blur_passes=None,\n"
        "                   depth_bias=None, stated_radius=None) -> SuggestedParameters\n\n"
        "The values kysurface chooses from the data: the particle radius from the median\n"
        "nearest-neighbour spacing (or 1.41 x a radius the file states: Particles.radius or\n"
        "stated_radius), the cell size from the particles' median radius on screen, no depth\n"
        "smoothing and a depth bias of -0.15 radii. Values given explicitly win. Without a camera,\n"
        "the one frame() gives is used.");

    m.def(
        "mesh_points",
        [](py::handle points, py::object viewProjection, py::object viewport, py::object columnMajor,
           std::optional<kyhost::SurfaceChoice> parameters, std::optional<float> cellSize,
           std::optional<float> particleRadius, std::optional<long long> depthBlurPasses,
           std::optional<long long> smoothingPasses, std::optional<long long> levels, std::optional<double> depthBias,
           const std::string& winding, std::optional<float> statedRadius,
           std::optional<std::filesystem::path> library, ParticleSurface* surface) {
            // Every argument is read and checked here, with the GIL held, before any positions are
            // copied.
            const PointSource source = sourceOf(points);
            const kyhost::Viewport size = wholeViewportOf(viewport);
            const std::optional<kyhost::Matrix> given = givenCamera(viewProjection, columnMajor);
            const kyhost::SurfaceOptions options = surfaceOptions(cellSize, particleRadius, depthBlurPasses,
                                                                  smoothingPasses, levels, depthBias, winding);
            // parameters already fixes the values these options would steer, so mixing them is
            // refused; smoothing_passes, levels and winding may still be given alongside it.
            if (parameters && (cellSize || particleRadius || depthBlurPasses || depthBias || statedRadius))
                throw py::type_error("give either parameters or cell_size, particle_radius, depth_blur_passes, "
                                     "depth_bias and stated_radius, not both");
            const std::optional<float> stated = statedRadiusOf(statedRadius, source);
            // A lent surface brings its own library object, so a library path would have nothing
            // to load.
            if (surface && library)
                throw py::type_error("give either surface or library, not both");
            std::optional<LibraryLocation> location;
            // Only locating happens with the GIL held, so its LibraryError raises before the work
            // starts; loading waits until after the release.
            if (!surface)
                location = locateLibrary(library ? std::optional(library->string()) : std::nullopt);
            py::gil_scoped_release release;
            // The GIL stays released from here to the end; the returned Mesh is converted after it
            // is taken back.
            const std::vector<float> positions = framePositions(source);
            const kyhost::Matrix camera = given ? *given : framedCamera(positions, size);
            const kyhost::SurfaceChoice choice =
                parameters ? *parameters : kyhost::chooseParameters(positions, camera, size, options, stated);
            // Both paths mesh through this lambda. The Mesh gets no pool, so its buffers are
            // freed, not recycled, when it dies.
            const auto meshWith = [&](KyExtensionParticleSurface& object) {
                Mesh result;
                result.buildStartSeconds = monotonicSeconds();
                // meshFrame builds with the options and the choice on the given object; only its
                // mesh is kept.
                result.mesh = kyhost::meshFrame(object, positions, camera, size, options, choice).mesh;
                result.buildEndSeconds = monotonicSeconds();
                return result;
            };
            if (surface)
                return surface->lend(meshWith);
            const std::shared_ptr<const kyhost::SurfaceLibrary> loaded = loadLibrary(*location);
            // Declared after loaded, so the library object is destroyed before the library it came
            // from.
            kyhost::ParticleSurface object = loaded->createSurface();
            return meshWith(object.surface());
        },
        py::arg("points"), py::arg("view_projection") = py::none(), py::arg("viewport") = py::make_tuple(1280, 720),
        py::kw_only(), py::arg("column_major") = py::none(), py::arg("parameters") = py::none(),
        py::arg("cell_size") = py::none(), py::arg("particle_radius") = py::none(),
        py::arg("depth_blur_passes") = py::none(), py::arg("smoothing_passes") = py::none(),
        py::arg("levels") = py::none(), py::arg("depth_bias") = py::none(), py::arg("winding") = "ccw",
        py::arg("stated_radius") = py::none(), py::arg("library") = py::none(), py::arg("surface") = py::none(),
        "mesh_points(points, view_projection=None, viewport=(1280, 720), *, column_major=None,\n"
        "            parameters=None, cell_size=None, particle_radius=None, depth_blur_passes=None,\n"
        "            smoothing_passes=None, levels=None, depth_bias=None, winding=\"ccw\",\n"
        "            stated_radius=None, library=None, surface=None) -> Mesh\n\n"
        "Exactly what `kysurface mesh` writes for these particles and options: the camera\n"
        "(frame() when none is given), the values from the data (see suggest_parameters; or a\n"
        "SuggestedParameters as parameters=, to keep one choice for a whole sequence), one build,\n"
        "every normal turned towards the viewer and every triangle counter-clockwise as seen from\n"
        "it (winding=\"cw\": clockwise), and the mesh moved depth_bias particle radii towards the\n"
        "viewer along its normals. points: an (N, 3) array (rows with NaN or infinite coordinates are dropped, as\n"
        "kysurface drops them when reading) or Particles. viewport: whole pixels. Each call makes a\n"
        "library object of its own; surface=ParticleSurface lends that surface's object instead, so a\n"
        "sequence reuses its buffers (the surface keeps its own settings). Releases the GIL.");
}

} // namespace kypython
