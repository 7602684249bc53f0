// The library's boundary: the two exported functions and, on Windows, the
// load hook. Nothing here keeps state; every object is independent.

#include "ParticleSurfaceBuilder.h"

#include <new>

#if defined(_WIN32)
#include <windows.h>

// Loading and unloading does no work of its own.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif

extern "C" KY_EXTENSIONS_API KyExtension* getKyExtension(KyExtensionType kind)
{
    if (kind != KY_EXTENSION_PARTICLE_SURFACE)
        return nullptr;
    return new (std::nothrow) ParticleSurfaceBuilder();
}

namespace
{
// The kind is asked through the object's own table: a host may pass an
// extension of its own, which must be neither destroyed nor freed. Reading
// the object through a volatile pointer keeps the compiler from assuming
// the only dynamic type it knows.
KyExtensionType askKind(KyExtension* extension)
{
    KyExtension* volatile opaque = extension;
    return opaque->getExtensionType();
}
} // namespace

extern "C" KY_EXTENSIONS_API void releaseKyExtension(KyExtension* extension)
{
    if (extension == nullptr || askKind(extension) != KY_EXTENSION_PARTICLE_SURFACE)
        return;
    delete static_cast<ParticleSurfaceBuilder*>(extension);
}
