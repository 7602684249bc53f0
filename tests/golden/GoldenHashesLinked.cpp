// The golden check for builds that link the library into the program instead
// of loading it, as a WebAssembly module does: the same scenes through the
// same two exported functions, compared with the hashes recorded for Linux.
// Every scene must run here, so a missing frame fails instead of skipping.
//
//   GoldenHashesLinked <particle-data-directory> <recorded-hashes>

#include "GoldenScenes.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: GoldenHashesLinked <particle-data-directory> <recorded-hashes>\n");
        return 2;
    }
    const golden::Library library{getKyExtension, releaseKyExtension};
    const std::vector<golden::SceneResult> results = golden::runScenes(library, argv[1]);
    int skipped = 0;
    for (const golden::SceneResult& result : results)
    {
        std::printf("%s\n", golden::formatResult(result).c_str());
        skipped += result.skipped ? 1 : 0;
    }
    const int differences = golden::compareWithRecorded(results, argv[2], stdout);
    if (differences < 0)
    {
        std::fprintf(stderr, "GoldenHashesLinked: cannot read %s\n", argv[2]);
        return 1;
    }
    std::printf("%d of %zu scenes differ from %s, %d skipped\n", differences, results.size(), argv[2], skipped);
    return differences == 0 && skipped == 0 ? 0 : 1;
}
