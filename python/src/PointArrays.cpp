// Turning a numpy array of positions into what the library reads, copying
// only when the layout leaves no choice. The copy rounds float64 to the
// nearest float32, as numpy's astype does, so every layout gives the mesh of
// the packed float32 copy.

#include "PointArrays.h"

#include <cstring>
#include <limits>
#include <string>

namespace kypython
{
namespace
{
// Validates a numpy array of particle positions and gives the library either the caller's memory
// or a packed float32 copy. checkPoints runs with the GIL held: it converts other inputs through
// numpy.asarray, checks shape, dtype and count, and records the data pointer, both strides and the
// element type. streamPoints then works without the GIL, letting readableInPlace choose between
// passing the pointer and filling the staging vector through copyPoints, which walks the byte
// strides so any memory order copies.
std::string shapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis)
        text += (axis ? ", " : "") + std::to_string(array.shape(axis));
    // Shapes print as Python prints tuples: (5,) for one axis, (5, 4) for two.
    return text + (array.ndim() == 1 ? ",)" : ")");
}

template <typename Value>
void copyAs(const PointArray& points, std::vector<float>& packed)
{
    for (std::size_t i = 0; i < points.count; ++i)
    {
        // Strides may be negative, as for a reversed slice, hence the signed arithmetic; a
        // Fortran-order (N, 3) float64 array has row stride 8 and column stride 8N.
        const char* row = points.data + static_cast<std::ptrdiff_t>(i) * points.rowStrideBytes;
        for (int axis = 0; axis < 3; ++axis)
        {
            // memcpy: the caller's array may be unaligned.
            Value value;
            std::memcpy(&value, row + axis * points.columnStrideBytes, sizeof value);
            packed[3 * i + axis] = static_cast<float>(value);
        }
    }
}
} // namespace

bool PointArray::readableInPlace() const
{
    // The first three columns of a C-order (N, 4) float32 array pass (column stride 4, row stride
    // 16); the row stride must also fit the uint32 stride PointStream carries.
    return !isDouble && columnStrideBytes == static_cast<std::ptrdiff_t>(sizeof(float)) && rowStrideBytes >= 0 &&
           rowStrideBytes % 4 == 0 && rowStrideBytes <= std::numeric_limits<std::uint32_t>::max();
}

PointArray checkPoints(py::handle points, const char* name)
{
    PointArray result;
    result.array = py::isinstance<py::array>(points) ? py::reinterpret_borrow<py::array>(points)
                                                      : py::array(py::module_::import("numpy").attr("asarray")(points));
    const py::array& array = result.array;
    if (array.ndim() != 2 || array.shape(1) != 3)
        throw py::value_error(std::string(name) + " must be an (N, 3) array of x, y, z per particle; got shape " +
                              shapeText(array));
    const py::dtype type = array.dtype();
    const bool native = type.attr("isnative").cast<bool>();
    if (type.kind() != 'f' || !native || (type.itemsize() != 4 && type.itemsize() != 8))
        throw py::type_error(std::string(name) + " must be float32 or float64 in native byte order; got " +
                             py::repr(type).cast<std::string>());
    // The count must fit PointStream's uint32 count as well.
    if (static_cast<std::size_t>(array.shape(0)) > std::numeric_limits<std::uint32_t>::max())
        throw py::value_error(std::string(name) + ": more than 2^32 - 1 particles in one build");
    result.data = static_cast<const char*>(array.data());
    result.count = static_cast<std::size_t>(array.shape(0));
    result.rowStrideBytes = array.strides(0);
    result.columnStrideBytes = array.strides(1);
    result.isDouble = type.itemsize() == 8;
    return result;
}

void copyPoints(const PointArray& points, std::vector<float>& packed)
{
    // resize keeps the staging vector's capacity, so a surface whose inputs are copied every frame
    // reuses the same memory.
    packed.resize(3 * points.count);
    if (points.isDouble)
        copyAs<double>(points, packed);
    else
        copyAs<float>(points, packed);
}

PointStream streamPoints(const PointArray& points, std::vector<float>& staging)
{
    PointStream stream;
    stream.count = static_cast<std::uint32_t>(points.count);
    if (points.readableInPlace())
    {
        stream.first = reinterpret_cast<const float*>(points.data);
        stream.strideBytes = static_cast<std::uint32_t>(points.rowStrideBytes);
        return stream;
    }
    copyPoints(points, staging);
    stream.first = staging.data();
    stream.strideBytes = 3 * sizeof(float);
    return stream;
}

} // namespace kypython
