// Writes the spacing benchmark's clouds as binary legacy VTK files, uniform,
// clustered and lattice, 10^4 to 10^7 particles, for bench/host/run to time
// `kysurface info` on them: KIND_COUNT.vtk in the given folder.
//
//     KyHostClouds FOLDER [LARGEST]

#include "Clouds.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf(stderr, "usage: KyHostClouds FOLDER [LARGEST]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::size_t largest = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 10000000;
    try
    {
        for (std::size_t count = 10000; count <= largest; count *= 10)
            for (const kybench::Cloud kind : {kybench::Cloud::uniform, kybench::Cloud::clustered, kybench::Cloud::lattice})
                kybench::writeVtkCloud(folder + "/" + kybench::cloudName(kind) + "_" + std::to_string(count) + ".vtk",
                                       kybench::makeCloud(kind, count));
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "KyHostClouds: %s\n", error.what());
        return 1;
    }
    return 0;
}
