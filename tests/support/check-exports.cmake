# Fails unless the shared library's dynamic symbol table defines exactly the
# two extension functions.
#   cmake -DLIBRARY=... -DNM=... -P check-exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    list(APPEND exported ${name})
endforeach()
list(SORT exported)
if(NOT exported STREQUAL "getKyExtension;releaseKyExtension")
    message(FATAL_ERROR "exported symbols: ${exported}")
endif()
