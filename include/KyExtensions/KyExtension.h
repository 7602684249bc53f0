#pragma once

#include <cstdint>

#if defined(_WIN32)
#define KY_EXTENSIONS_API __declspec(dllexport)
#else
#define KY_EXTENSIONS_API __attribute__((visibility("default")))
#endif

// The kinds of extension the library can create, passed as a 32-bit value.
enum KyExtensionType : std::int32_t
{
    KY_EXTENSION_PARTICLE_SURFACE = 0,
};

// Base of every extension. A host calls it only through its table of virtual
// operations, by slot; the destructor is not virtual and not public, because
// objects are created and destroyed only by the two exported functions.
class KyExtension
{
public:
    virtual KyExtensionType getExtensionType() const = 0; // slot 0
    virtual std::uint32_t getVersion() const = 0;         // slot 1

protected:
    KyExtension() = default;
    ~KyExtension() = default;
};

extern "C" {

// Creates an extension of the given kind; null for an unknown kind or when
// the object cannot be allocated.
KY_EXTENSIONS_API KyExtension* getKyExtension(KyExtensionType kind);

// Destroys an extension that getKyExtension created. Null, and objects whose
// kind the library does not know, are left alone.
KY_EXTENSIONS_API void releaseKyExtension(KyExtension* extension);

} // extern "C"

// Signatures of the two exports, for hosts that look them up by name.
using GetKyExtensionFunction = KyExtension* (*)(KyExtensionType kind);
using ReleaseKyExtensionFunction = void (*)(KyExtension* extension);
