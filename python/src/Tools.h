#pragma once

// The conveniences of the command-line tool for Python: reading particle
// files, the cameras, the data-driven defaults and the per-frame meshing that
// gives exactly what `kysurface mesh` writes, all from the hosts' shared C++.

#include <pybind11/pybind11.h>

namespace kypython
{

void bindTools(pybind11::module_& module);

} // namespace kypython
