# 32-bit x86 Linux build with the host compiler (Debian's g++-multilib).
#
# SSE2 arithmetic instead of x87 keeps every float operation rounded to single
# precision, as on x86-64, so the 32-bit and 64-bit builds give the same meshes
# bit for bit. Hosts that cannot execute 32-bit programs directly run the
# tests under qemu-i386 (Debian's qemu-user), with the host's multilib
# libraries as the 32-bit root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB32_PATHS ON)

find_program(KY_QEMU_I386 qemu-i386)
if(KY_QEMU_I386)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KY_QEMU_I386} -L /)
endif()
