// Argument checks. Values the library itself accepts and documents (a NaN
// cell size, a zero viewport) pass through; only what can't be handed to it
// at all is refused here.

#include "Arguments.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kypython
{

std::pair<double, double> viewportOf(py::handle viewport)
{
    try
    {
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(viewport);
        if (py::isinstance<py::sequence>(viewport) && !py::isinstance<py::str>(viewport) && pair.size() == 2)
            return {pair[0].cast<double>(), pair[1].cast<double>()};
    }
    catch (const py::cast_error&)
    {
    }
    throw py::value_error("viewport must be (width, height), two numbers in viewport units");
}

bool counterClockwiseOf(const std::string& winding)
{
    if (winding != "ccw" && winding != "cw")
        throw py::value_error("winding must be \"ccw\" or \"cw\"; got \"" + winding + "\"");
    return winding == "ccw";
}

const char* windingName(bool counterClockwise)
{
    return counterClockwise ? "ccw" : "cw";
}

std::string floatText(float value)
{
    char text[32];
    for (int digits = 6; digits < 9; ++digits)
    {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value)
            return text;
    }
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

std::uint32_t countOf(long long value, const char* name)
{
    if (value < 0 || value > static_cast<long long>(std::numeric_limits<std::uint32_t>::max()))
        throw py::value_error(std::string(name) + " must be from 0 to 4294967295; got " + std::to_string(value));
    return static_cast<std::uint32_t>(value);
}

} // namespace kypython
