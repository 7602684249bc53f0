# The Python the kyextensions package is built for. The module needs numpy at
# run time and the tests need pytest, so the interpreter is the first python3
# on PATH that can import both (a version manager's python3 without them is
# passed over for the system's), unless Python3_EXECUTABLE names one.
# Sets KY_PYTHON_FOUND, and the Python3_* and pybind11 targets when found.

function(ky_python_has_packages result candidate)
    execute_process(COMMAND "${candidate}" -c "import numpy, pytest"
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

set(KY_PYTHON_FOUND FALSE)
if(NOT Python3_EXECUTABLE)
    find_program(KY_PYTHON_WITH_NUMPY NAMES python3 VALIDATOR ky_python_has_packages)
    if(KY_PYTHON_WITH_NUMPY)
        set(Python3_EXECUTABLE "${KY_PYTHON_WITH_NUMPY}" CACHE FILEPATH "The Python kyextensions is built for")
    endif()
endif()
if(Python3_EXECUTABLE)
    find_package(Python3 COMPONENTS Interpreter Development.Module)
    find_package(pybind11 2.6 CONFIG QUIET)
endif()
if(Python3_FOUND AND pybind11_FOUND)
    set(KY_PYTHON_FOUND TRUE)
else()
    message(STATUS "Python package kyextensions: skipped (needs a python3 with numpy and pytest, its headers and "
        "pybind11: run tools/install-dependencies, or set -DKYEXTENSIONS_BUILD_PYTHON=OFF)")
endif()
