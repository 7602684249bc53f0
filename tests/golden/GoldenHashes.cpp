// Prints the golden scenes' hashes for one build of the shared library, which
// it loads by path as a host would; with --compare it also checks them
// against a recorded file and fails on any difference.
//
//   GoldenHashes <library> <particle-data-directory> [--compare <recorded-hashes>]

#include "GoldenScenes.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>

namespace
{
bool loadLibrary(const char* path, golden::Library& library)
{
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr)
        return false;
    library.getExtension = reinterpret_cast<GetKyExtensionFunction>(GetProcAddress(module, "getKyExtension"));
    library.releaseExtension =
        reinterpret_cast<ReleaseKyExtensionFunction>(GetProcAddress(module, "releaseKyExtension"));
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return false;
    library.getExtension = reinterpret_cast<GetKyExtensionFunction>(dlsym(module, "getKyExtension"));
    library.releaseExtension = reinterpret_cast<ReleaseKyExtensionFunction>(dlsym(module, "releaseKyExtension"));
#endif
    return library.getExtension != nullptr && library.releaseExtension != nullptr;
}
} // namespace

int main(int argc, char** argv)
{
    const bool compare = argc == 5 && std::strcmp(argv[3], "--compare") == 0;
    if (argc != 3 && !compare)
    {
        std::fprintf(stderr, "usage: GoldenHashes <library> <particle-data-directory> [--compare <file>]\n");
        return 2;
    }
    golden::Library library{};
    if (!loadLibrary(argv[1], library))
    {
        std::fprintf(stderr, "GoldenHashes: cannot load the extension functions from %s\n", argv[1]);
        return 1;
    }
    const std::vector<golden::SceneResult> results = golden::runScenes(library, argv[2]);
    for (const golden::SceneResult& result : results)
        std::printf("%s\n", golden::formatResult(result).c_str());
    if (!compare)
        return 0;

    const int differences = golden::compareWithRecorded(results, argv[4], stdout);
    if (differences < 0)
    {
        std::fprintf(stderr, "GoldenHashes: cannot read %s\n", argv[4]);
        return 1;
    }
    std::printf("%d of %zu scenes differ from %s\n", differences, results.size(), argv[4]);
    return differences == 0 ? 0 : 1;
}
