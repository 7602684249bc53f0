#pragma once

// Checks of the scalar arguments shared by the module's functions, each
// failing with one sentence that names the argument.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kypython
{

namespace py = pybind11;

// A (width, height) pair of numbers, viewport units.
std::pair<double, double> viewportOf(py::handle viewport);

// "ccw" -> true, "cw" -> false.
bool counterClockwiseOf(const std::string& winding);
const char* windingName(bool counterClockwise);

// The shortest decimal text that reads back as the same float32.
std::string floatText(float value);

// A count the library takes as a 32-bit unsigned value.
std::uint32_t countOf(long long value, const char* name);

} // namespace kypython
