// The compiled part of the kyextensions package: ParticleSurface and Mesh
// here, the tool functions (files, cameras, defaults, kysurface's meshing) in
// Tools.cpp. Everything reaches the library through its two exports and the
// public interface; the hosts' shared C++ (KyHost) does the rest, so Python
// gives the same bits as kysurface.

#include "Arguments.h"
#include "ArrayViews.h"
#include "Matrices.h"
#include "Surface.h"
#include "Tools.h"

#include "formats/ParticleData.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdio>
#include <filesystem>
#include <optional>

namespace py = pybind11;
using namespace kypython;

namespace
{
// Builds the _core extension module: it registers the Mesh and ParticleSurface types here and the
// tool functions through bindTools. A ParticleSurface is made by converting the constructor's
// Python arguments into one SurfaceSettings, loading the library, and passing both to the C++
// ParticleSurface, which keeps the settings beside the library object. build() checks the points
// with the GIL held, then releases it while the surface takes its lock and meshes. Every other
// call that touches the surface also releases the GIL first, because the lock may be held by a
// build on another thread. Each build returns a Mesh whose numpy views keep the Python Mesh alive,
// and module initialisation renames the module while binding and maps C++ exceptions to Python
// ones.
const char* const surfaceDoc = R"(A particle-fluid surface: particle positions in, a triangle mesh of the
cloud's visible surface out, built in screen space by the KyExtensions library.

ParticleSurface(view_projection=None, viewport=(1280, 720), *, column_major=None,
                cell_size=5.0, particle_radius=0.05, depth_blur_passes=2,
                smoothing_passes=2, levels=1, winding="ccw", library=None)

The camera is either view_projection, a (4, 4) world-to-clip matrix in the
ordinary mathematical layout (row r, column c at [r, c], points as columns:
clip = M @ [x, y, z, 1]), or column_major, 16 numbers in the library's own
order (element c*4 + r is row r, column c). viewport is (width, height) in
viewport units (pixels). cell_size: grid spacing in viewport units;
particle_radius: world units; depth_blur_passes: edge-preserving depth
smoothing passes (0: off); smoothing_passes: mesh relaxation passes (0: off);
levels: 1, or 2 to 10 to merge the interior into coarser cells; winding:
"ccw" or "cw", the triangles' order in viewport space. Every value is also a
property that can be changed between builds.

library: path of libKyExtensions.so; default: $KYEXTENSIONS_LIBRARY, else the
copy installed beside this module. LibraryError names where it looked.

build() returns the library's mesh as it is. For what `kysurface mesh` writes
(normals towards the camera, data-driven defaults, depth bias), use
kyextensions.mesh_points().

Threads: build() releases the GIL, so surfaces in different threads build in
parallel. A surface builds one call at a time; other calls on it wait.

Close a surface with close() or a with-block to free its grids at once;
closing is final, and a closed surface raises ValueError.)";

// Docstring of build(); the in-place layout it describes is the one PointArray::readableInPlace
// accepts, and the packed float32 copy is what streamPoints makes for every other layout.
const char* const buildDoc = R"(build(points) -> Mesh

Builds the mesh of one frame. points: an (N, 3) array of x, y, z in world
units, float32 or float64, in any memory order (C, Fortran, strided slices,
the first three columns of an (N, 4) array). A float32 array whose x, y, z
are adjacent and whose rows lie a non-negative multiple of 4 bytes apart is
read in place; any other layout is first copied to packed float32 (float64
rounded to nearest). Particles with a NaN or infinite coordinate are skipped;
an empty array gives an empty mesh. The array must not change during the
call. Raises ValueError for a wrong shape, TypeError for another dtype,
ValueError when the surface is closed. Releases the GIL.)";

// Docstring of Mesh; later builds cannot change a Mesh because ParticleSurface::build copies the
// library's output into buffers that the new Mesh owns.
const char* const meshDoc = R"(A triangle mesh with one normal per vertex, in world units.

vertices: (V, 3) float32; normals: (V, 3) float32, unit length (zero for a
degenerate neighbourhood); triangles: (T, 3) uint32 indices into vertices.
Each property returns a numpy view of memory the Mesh owns; a view keeps the
Mesh alive, is writable, and later builds never change it. write(path) saves
the mesh as OBJ or binary PLY, chosen by the extension.)";

// Text of ParticleSurface.__repr__, listing the settings under the constructor's keyword names.
// The closed check comes first because settings() throws ClosedSurfaceError on a closed surface,
// so repr of a closed surface gives text instead of a ValueError.
std::string describe(ParticleSurface& surface)
{
    if (surface.closed())
        return "<kyextensions.ParticleSurface (closed)>";
    // One copy taken under the surface's lock, so every field printed comes from the same settings
    // even if another thread changes them meanwhile.
    const SurfaceSettings s = surface.settings();
    return "<kyextensions.ParticleSurface viewport=(" + floatText(s.viewportWidth) + ", " + floatText(s.viewportHeight) +
           ") cell_size=" + floatText(s.cellSize) + " particle_radius=" + floatText(s.particleRadius) +
           " depth_blur_passes=" + std::to_string(s.depthBlurPasses) +
           " smoothing_passes=" + std::to_string(s.smoothingPasses) + " levels=" + std::to_string(s.levels) +
           " winding=\"" + windingName(s.counterClockwise) + "\">";
}

// Reads a setting with the GIL released: a build on another thread may hold
// the surface.
template <typename Value>
Value readSetting(ParticleSurface& surface, Value SurfaceSettings::*member)
{
    // Waiting for the surface's lock with the GIL held would stop every other Python thread for as
    // long as that build runs.
    py::gil_scoped_release release;
    // settings() copies the whole SurfaceSettings under the lock and the member pointer picks one
    // field; readSetting(surface, &SurfaceSettings::levels) gives a std::uint32_t. A closed
    // surface throws ClosedSurfaceError here, which reaches Python as ValueError.
    return surface.settings().*member;
}

// Runs a settings change through ParticleSurface::change, which locks, refuses a closed surface,
// applies the lambda to the stored settings and hands all of them to the library object again. The
// lambda runs without the GIL, so it may only touch C++ values: each setter converts its Python
// argument before calling this.
template <typename Change>
void changeSettings(ParticleSurface& surface, Change&& apply)
{
    py::gil_scoped_release release;
    surface.change(apply);
}

void bindMesh(py::module_& m)
{
    // Array properties take the Python object rather than the C++ Mesh, so rowsView can tie the
    // view to the Python Mesh: the numpy array points into the mesh's vectors and keeps the Mesh
    // alive as long as the array lives.
    py::class_<Mesh>(m, "Mesh", meshDoc)
        .def_property_readonly(
            "vertices", [](py::object self) { return rowsView(self.cast<Mesh&>().mesh.positions, self); },
            "(V, 3) float32 world-space positions (a view that keeps the Mesh alive).")
        .def_property_readonly(
            "normals", [](py::object self) { return rowsView(self.cast<Mesh&>().mesh.normals, self); },
            "(V, 3) float32 unit normals, one per vertex (a view that keeps the Mesh alive).")
        .def_property_readonly(
            "triangles", [](py::object self) { return rowsView(self.cast<Mesh&>().mesh.indices, self); },
            "(T, 3) uint32 vertex indices, three per triangle (a view that keeps the Mesh alive).")
        .def_property_readonly(
            "build_seconds", [](const Mesh& mesh) { return mesh.buildEndSeconds - mesh.buildStartSeconds; },
            "Seconds the library's build took (the GIL was released meanwhile).")
        .def_property_readonly(
            "build_interval",
            [](const Mesh& mesh) { return std::make_pair(mesh.buildStartSeconds, mesh.buildEndSeconds); },
            "(start, end) of the library's build on the clock of time.monotonic().")
        .def("__len__", [](const Mesh& mesh) { return mesh.mesh.triangleCount(); }, "The number of triangles.")
        .def(
            "write",
            [](const Mesh& mesh, const std::filesystem::path& path, const std::string& comment) {
                // The extension is checked with the GIL held, so a wrong one raises ValueError
                // before any file is touched; mesh.stl is refused, mesh.ply is written as binary
                // PLY.
                if (!kyformats::isMeshExtension(path.string()))
                    throw py::value_error(path.string() + ": the mesh format comes from the extension, .obj or .ply");
                // Writing a large mesh can take a while and other Python threads run meanwhile;
                // the Mesh is only read, and the caller's reference keeps it alive.
                py::gil_scoped_release release;
                try
                {
                    kyformats::writeMeshFile(path.string(), mesh.mesh, comment);
                }
                catch (const std::runtime_error& error)
                {
                    // Setting a Python error needs the GIL. The writer's std::runtime_error thus
                    // becomes OSError rather than the RuntimeError pybind11 would raise by
                    // default; error_already_set carries the set error out once the outer release
                    // has taken the GIL back.
                    py::gil_scoped_acquire acquire;
                    PyErr_SetString(PyExc_OSError, error.what());
                    throw py::error_already_set();
                }
            },
            py::arg("path"), py::arg("comment") = "",
            "write(path, comment=\"\") -> None\n\nWrites the mesh to path as OBJ (text) or binary little-endian PLY, by "
            "the extension,\nwith one normal per vertex, exactly as kysurface writes it; comment is one header line\n"
            "(kysurface writes the camera there). The file appears only when\n"
            "complete (written under a temporary name, then renamed). Raises OSError naming the path.")
        .def("__repr__", [](const Mesh& mesh) {
            // Counts come from the mesh's own vertexCount and triangleCount, giving e.g.
            // "<kyextensions.Mesh 1200 vertices, 2300 triangles>".
            return "<kyextensions.Mesh " + std::to_string(mesh.mesh.vertexCount()) + " vertices, " +
                   std::to_string(mesh.mesh.triangleCount()) + " triangles>";
        });
}

void bindSurface(py::module_& m)
{
    // Python owns each ParticleSurface through pybind11's default std::unique_ptr holder, filled
    // by the factory below.
    py::class_<ParticleSurface>(m, "ParticleSurface", surfaceDoc)
        .def(py::init([](py::object viewProjection, py::object viewport, py::object columnMajor, float cellSize,
                         float particleRadius, long long depthBlurPasses, long long smoothingPasses, long long levels,
                         const std::string& winding, std::optional<std::filesystem::path> library) {
                 // Starts from SurfaceSettings' defaults and overwrites every field from the
                 // arguments, so the defaults in the Python signature are the ones that take
                 // effect.
                 SurfaceSettings settings;
                 // chooseMatrix turns view_projection or column_major into the stored matrix,
                 // which the settings keep in the library's column-major order.
                 settings.viewProjection = chooseMatrix(viewProjection, columnMajor);
                 const auto [width, height] = viewportOf(viewport);
                 // The viewport is stored as floats, the type the library's setViewProjection
                 // receives.
                 settings.viewportWidth = static_cast<float>(width);
                 settings.viewportHeight = static_cast<float>(height);
                 settings.cellSize = cellSize;
                 settings.particleRadius = particleRadius;
                 // The counts arrive as long long so that a negative or oversized value reaches
                 // countOf, which judges it and names the argument in its message, instead of
                 // failing pybind11's conversion to an unsigned type.
                 settings.depthBlurPasses = countOf(depthBlurPasses, "depth_blur_passes");
                 settings.smoothingPasses = countOf(smoothingPasses, "smoothing_passes");
                 settings.levels = countOf(levels, "levels");
                 settings.counterClockwise = counterClockwiseOf(winding);
                 // The library is located and loaded before the surface is created, so a
                 // LibraryError raises from the constructor itself; the std::filesystem path
                 // becomes the optional string locateLibrary takes.
                 auto loaded = loadLibrary(locateLibrary(library ? std::optional(library->string()) : std::nullopt));
                 // The surface takes over the loaded library; its constructor creates the library
                 // object and applies these settings at once.
                 return std::make_unique<ParticleSurface>(std::move(loaded), settings);
             }),
             py::arg("view_projection") = py::none(), py::arg("viewport") = py::make_tuple(1280, 720), py::kw_only(),
             py::arg("column_major") = py::none(), py::arg("cell_size") = 5.0f, py::arg("particle_radius") = 0.05f,
             py::arg("depth_blur_passes") = 2, py::arg("smoothing_passes") = 2, py::arg("levels") = 1,
             py::arg("winding") = "ccw", py::arg("library") = py::none(),
             "__init__(view_projection=None, viewport=(1280, 720), *, column_major=None,\n"
             "         cell_size=5.0, particle_radius=0.05, depth_blur_passes=2, smoothing_passes=2,\n"
             "         levels=1, winding=\"ccw\", library=None)\n\n"
             "Loads the library and creates a surface; see the class documentation.")
        .def(
            "build",
            [](ParticleSurface& surface, py::handle points) {
                // checkPoints calls into numpy and so needs the GIL; the PointArray it returns
                // holds a reference to the array, keeping the memory valid once the GIL is gone.
                const PointArray input = checkPoints(points);
                // From here the build may first wait for the surface's lock, then copy and mesh
                // the points, all without the GIL; the returned Mesh is converted to Python only
                // after the release has ended.
                py::gil_scoped_release release;
                return surface.build(input);
            },
            py::arg("points"), buildDoc)
        .def(
            "close", [](ParticleSurface& surface) {
                // close waits for a running build on this surface to finish, since both take its
                // lock, so the GIL is released while waiting.
                py::gil_scoped_release release;
                surface.close();
            },
            "close() -> None\n\nReleases the library object and its memory. Later calls raise ValueError; closing "
            "again does nothing.")
        .def("__enter__", [](py::object self) { return self; }, "__enter__() -> ParticleSurface")
        .def(
            "__exit__",
            [](ParticleSurface& surface, py::args) {
                // Same as close(); returning None lets an exception raised inside the with-block
                // propagate.
                py::gil_scoped_release release;
                surface.close();
            },
            "__exit__(*exc_info) -> None\n\nCloses the surface.")
        .def_property_readonly(
            "closed", [](ParticleSurface& surface) { return surface.closed(); }, "True once close() was called.")
        .def_property_readonly(
            "library_path", [](ParticleSurface& surface) { return surface.libraryPath(); },
            "Path of the loaded libKyExtensions.so.")
        .def_property(
            "view_projection",
            [](ParticleSurface& surface) { return rowsOf(readSetting(surface, &SurfaceSettings::viewProjection)); },
            [](ParticleSurface& surface, py::object value) {
                // Converted with the GIL held and before the lock is taken, since the change
                // lambda runs without the GIL.
                const kyhost::Matrix matrix = matrixFromRows(value);
                changeSettings(surface, [&](SurfaceSettings& s) { s.viewProjection = matrix; });
            },
            "The camera as a (4, 4) float32 array, row r and column c at [r, c] (a copy; assign a new\n"
            "matrix to change it).")
        .def_property(
            "column_major",
            [](ParticleSurface& surface) {
                // Both camera properties read the same stored matrix, so assigning view_projection
                // also changes what column_major returns, and the reverse.
                return columnMajorOf(readSetting(surface, &SurfaceSettings::viewProjection));
            },
            [](ParticleSurface& surface, py::object value) {
                const kyhost::Matrix matrix = matrixFromColumnMajor(value);
                changeSettings(surface, [&](SurfaceSettings& s) { s.viewProjection = matrix; });
            },
            "The camera as 16 float32 numbers in the library's column-major order (element c*4 + r is\n"
            "row r, column c).")
        .def_property(
            "viewport",
            [](ParticleSurface& surface) {
                // Both sizes come from one settings() copy, so they always belong to the same
                // state.
                py::gil_scoped_release release;
                const SurfaceSettings s = surface.settings();
                return std::make_pair(s.viewportWidth, s.viewportHeight);
            },
            [](ParticleSurface& surface, py::object value) {
                // viewportOf gives the pair as numbers; they are narrowed to float as in the
                // constructor.
                const auto [width, height] = viewportOf(value);
                changeSettings(surface, [&](SurfaceSettings& s) {
                    s.viewportWidth = static_cast<float>(width);
                    s.viewportHeight = static_cast<float>(height);
                });
            },
            "(width, height) in viewport units.")
        .def_property(
            "cell_size", [](ParticleSurface& surface) { return readSetting(surface, &SurfaceSettings::cellSize); },
            [](ParticleSurface& surface, float value) {
                // No check here: the value goes to the library as given.
                changeSettings(surface, [&](SurfaceSettings& s) { s.cellSize = value; });
            },
            "Grid spacing in viewport units. A value that gives no grid (0, negative, NaN) makes\n"
            "builds empty until a valid one arrives.")
        .def_property(
            "particle_radius",
            [](ParticleSurface& surface) { return readSetting(surface, &SurfaceSettings::particleRadius); },
            [](ParticleSurface& surface, float value) {
                changeSettings(surface, [&](SurfaceSettings& s) { s.particleRadius = value; });
            },
            "Particle radius in world units.")
        .def_property(
            "depth_blur_passes",
            [](ParticleSurface& surface) { return readSetting(surface, &SurfaceSettings::depthBlurPasses); },
            [](ParticleSurface& surface, long long value) {
                const std::uint32_t passes = countOf(value, "depth_blur_passes");
                changeSettings(surface, [&](SurfaceSettings& s) { s.depthBlurPasses = passes; });
            },
            "Passes of edge-preserving depth smoothing (0: off).")
        .def_property(
            "smoothing_passes",
            [](ParticleSurface& surface) { return readSetting(surface, &SurfaceSettings::smoothingPasses); },
            [](ParticleSurface& surface, long long value) {
                const std::uint32_t passes = countOf(value, "smoothing_passes");
                changeSettings(surface, [&](SurfaceSettings& s) { s.smoothingPasses = passes; });
            },
            "Passes of mesh relaxation in the viewport plane (0: off).")
        .def_property(
            "levels", [](ParticleSurface& surface) { return readSetting(surface, &SurfaceSettings::levels); },
            [](ParticleSurface& surface, long long value) {
                const std::uint32_t levels = countOf(value, "levels");
                changeSettings(surface, [&](SurfaceSettings& s) { s.levels = levels; });
            },
            "1 for a uniform grid; 2 to 10 merge the interior into coarser cells (above 10 work as 10).")
        .def_property(
            "winding",
            [](ParticleSurface& surface) {
                // windingName gives the text for the stored bool, copied into a std::string for
                // the return.
                return std::string(windingName(readSetting(surface, &SurfaceSettings::counterClockwise)));
            },
            [](ParticleSurface& surface, const std::string& value) {
                const bool counterClockwise = counterClockwiseOf(value);
                changeSettings(surface, [&](SurfaceSettings& s) { s.counterClockwise = counterClockwise; });
            },
            "\"ccw\" or \"cw\": the triangles' corner order in viewport space.")
        .def("__repr__", &describe);
}
} // namespace

// Creates the _core extension module that the kyextensions package imports.
PYBIND11_MODULE(_core, m)
{
    // Signatures are written into the docstrings, in Python's own notation.
    py::options options;
    // Keeps pybind11 from prepending its generated C++-flavoured signatures, since every docstring
    // here begins with its own.
    options.disable_function_signatures();

    m.doc() = "The compiled part of kyextensions; import kyextensions instead.";

    // Types are created under the package's public name, so help() and
    // reprs say kyextensions.Mesh rather than kyextensions._core.Mesh.
    const py::object moduleName = m.attr("__name__");
    // The original name is kept in moduleName and put back at the end, so the module itself still
    // reports its real name.
    m.attr("__name__") = "kyextensions";

    // LibraryError derives from OSError and ParticleFileError from ValueError, so except clauses
    // for those base classes also catch them.
    py::register_exception<LibraryError>(m, "LibraryError", PyExc_OSError).attr("__doc__") =
        "The KyExtensions library could not be found or loaded; the message names where it looked.";
    py::register_exception<kyformats::ParticleFormatError>(m, "ParticleFileError", PyExc_ValueError)
        .attr("__doc__") = "A particle file could not be read; the message names the file and the place.";
    // ClosedSurfaceError has no Python type of its own and becomes a plain ValueError. Any other
    // exception leaves this translator uncaught and goes on to the translators registered before
    // it.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try
        {
            // A null exception_ptr has nothing to translate, and rethrowing one is undefined
            // behaviour.
            if (thrown)
                std::rethrow_exception(thrown);
        }
        catch (const ClosedSurfaceError& error)
        {
            PyErr_SetString(PyExc_ValueError, error.what());
        }
    });

    // Mesh goes first; bindSurface and bindTools add types and functions that return it, all while
    // __name__ is still the package name.
    bindMesh(m);
    bindSurface(m);
    bindTools(m);

    m.attr("__name__") = moduleName;
}
