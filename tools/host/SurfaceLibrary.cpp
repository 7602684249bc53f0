// Finding and loading the KyExtensions library. An installed tool finds the
// library beside itself or in ../lib; a tool run from the build tree falls
// back to the library that was built with it; --library overrides both.
// The operating system's loader is reached through four small functions,
// dlopen and dlsym on Linux, LoadLibraryW and GetProcAddress on Windows.

#include "host/SurfaceLibrary.h"

#include "formats/FilePaths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kyhost
{
namespace
{
#if defined(_WIN32)
constexpr const char* libraryName = "KyExtensions.dll";

// The folder of this program, or empty when unknown.
std::filesystem::path executableFolder()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size())
            return std::filesystem::path(buffer.substr(0, length)).parent_path();
        buffer.resize(buffer.size() * 2);
    }
}

std::string systemMessage(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = text != nullptr ? kyformats::utf8FromWide(std::wstring(text, length)) : "";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return (message.empty() ? "" : message + " ") + "(error " + std::to_string(error) + ")";
}

// The library's handle, or null with the reason in `error`.
void* openLibrary(const std::string& utf8Path, std::string& error)
{
    // Without a folder in the name, LoadLibraryW searches the program's
    // folder and the system's; with one, it loads that file. Dependencies of
    // the library are looked for beside it first.
    const std::filesystem::path path = kyformats::pathFromUtf8(utf8Path);
    const DWORD flags = path.has_parent_path() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, flags);
    if (module == nullptr)
        error = utf8Path + ": " + systemMessage(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* findSymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library)
{
    FreeLibrary(static_cast<HMODULE>(library));
}
#else
constexpr const char* libraryName = "libKyExtensions.so";

std::filesystem::path executableFolder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

void* openLibrary(const std::string& path, std::string& error)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        error = dlerror();
    return library;
}

void* findSymbol(void* library, const char* name)
{
    return dlsym(library, name);
}

void closeLibrary(void* library)
{
    dlclose(library);
}
#endif

// The places to try, each a UTF-8 path or a bare name for the system's
// search.
std::vector<std::string> candidates(const std::string& explicitPath)
{
    if (!explicitPath.empty())
        return {explicitPath};
    std::vector<std::string> paths;
    const std::filesystem::path folder = executableFolder();
    if (!folder.empty())
    {
        paths.push_back(kyformats::utf8FromPath(folder / libraryName));
        paths.push_back(kyformats::utf8FromPath(folder.parent_path() / "lib" / libraryName));
    }
#ifdef KYHOST_BUILD_LIBRARY
    paths.push_back(KYHOST_BUILD_LIBRARY);
#endif
    paths.push_back(libraryName);
    return paths;
}

bool isBareName(const std::string& path)
{
    return !kyformats::pathFromUtf8(path).has_parent_path();
}
} // namespace

const char* SurfaceLibrary::fileName()
{
    return libraryName;
}

SurfaceLibrary::SurfaceLibrary(const std::string& explicitPath)
{
    std::string errors;
    for (const std::string& candidate : candidates(explicitPath))
    {
        // A bare name goes through the loader's search; a path must exist.
        std::error_code missing;
        if (explicitPath.empty() && !isBareName(candidate) &&
            !std::filesystem::exists(kyformats::pathFromUtf8(candidate), missing))
            continue;
        std::string error;
        handle = openLibrary(candidate, error);
        if (handle != nullptr)
        {
            loadedPath = candidate;
            break;
        }
        errors += (errors.empty() ? " " : "; ") + error;
    }
    if (handle == nullptr)
        throw std::runtime_error("cannot load " + (explicitPath.empty() ? std::string(libraryName) : explicitPath) +
                                 " (use --library PATH):" + errors);
    get = reinterpret_cast<GetKyExtensionFunction>(findSymbol(handle, "getKyExtension"));
    release = reinterpret_cast<ReleaseKyExtensionFunction>(findSymbol(handle, "releaseKyExtension"));
    if (get == nullptr || release == nullptr)
    {
        closeLibrary(handle);
        throw std::runtime_error(loadedPath + ": does not export getKyExtension and releaseKyExtension");
    }
    // A first object checks the kind and version now, so a wrong library is
    // refused before any work starts.
    try
    {
        createSurface();
    }
    catch (const std::exception&)
    {
        closeLibrary(handle);
        throw;
    }
}

SurfaceLibrary::~SurfaceLibrary()
{
    closeLibrary(handle);
}

ParticleSurface SurfaceLibrary::createSurface() const
{
    KyExtension* extension = get(KY_EXTENSION_PARTICLE_SURFACE);
    if (extension == nullptr)
        throw std::runtime_error(loadedPath + ": offers no particle surface (or is out of memory)");
    if (extension->getExtensionType() != KY_EXTENSION_PARTICLE_SURFACE)
    {
        release(extension);
        throw std::runtime_error(loadedPath + ": offers no particle surface");
    }
    const std::uint32_t version = extension->getVersion();
    if (version != KyExtensionParticleSurface::interfaceVersion)
    {
        release(extension);
        throw std::runtime_error(loadedPath + ": particle surface interface version " + std::to_string(version) +
                                 ", expected " +
                                 std::to_string(KyExtensionParticleSurface::interfaceVersion));
    }
    return ParticleSurface(static_cast<KyExtensionParticleSurface*>(extension), release);
}

ParticleSurface::ParticleSurface(ParticleSurface&& other) noexcept
    : particleSurface(std::exchange(other.particleSurface, nullptr)), release(other.release)
{
}

ParticleSurface& ParticleSurface::operator=(ParticleSurface&& other) noexcept
{
    if (this != &other)
    {
        if (particleSurface != nullptr)
            release(particleSurface);
        particleSurface = std::exchange(other.particleSurface, nullptr);
        release = other.release;
    }
    return *this;
}

ParticleSurface::~ParticleSurface()
{
    if (particleSurface != nullptr)
        release(particleSurface);
}

} // namespace kyhost
