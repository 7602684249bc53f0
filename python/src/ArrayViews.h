#pragma once

// numpy views of rows of three values that a C++ object owns: the view's
// base is the Python object, so the memory lives as long as any view.

#include <pybind11/numpy.h>

#include <vector>

namespace kypython
{

namespace py = pybind11;

template <typename Value>
py::array rowsView(std::vector<Value>& values, py::handle owner)
{
    const py::ssize_t rows = static_cast<py::ssize_t>(values.size() / 3);
    if (rows == 0)
        return py::array_t<Value>(std::vector<py::ssize_t>{0, 3});
    return py::array_t<Value>({rows, py::ssize_t{3}},
                              {static_cast<py::ssize_t>(3 * sizeof(Value)), static_cast<py::ssize_t>(sizeof(Value))},
                              values.data(), owner);
}

} // namespace kypython
