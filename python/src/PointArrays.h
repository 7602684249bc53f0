#pragma once

// Particle positions as numpy hands them over: any (N, 3) array of float32 or
// float64, in any memory order. The library reads three packed floats per
// particle at a fixed, non-negative byte stride, so a float32 array whose x,
// y and z sit side by side is passed as it is; every other layout is copied
// into packed float32 first.

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kypython
{

namespace py = pybind11;

struct PointArray
{
    py::array array;            // keeps the caller's memory alive
    const char* data = nullptr; // the first particle's x
    std::size_t count = 0;
    std::ptrdiff_t rowStrideBytes = 0, columnStrideBytes = 0;
    bool isDouble = false;

    // True when the library can read the memory as it is.
    bool readableInPlace() const;
};

// Checks shape and dtype, with the GIL held; raises ValueError naming the
// expected shape or TypeError naming the accepted dtypes.
PointArray checkPoints(py::handle points, const char* name = "points");

// The positions as packed x, y, z floats; no GIL needed.
void copyPoints(const PointArray& points, std::vector<float>& packed);

// What buildMesh reads: the caller's memory when it can, else `staging`
// filled with a packed copy. No GIL needed.
struct PointStream
{
    const float* first = nullptr;
    std::uint32_t count = 0, strideBytes = 12;
};
PointStream streamPoints(const PointArray& points, std::vector<float>& staging);

} // namespace kypython
