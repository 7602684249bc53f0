#include "extension/ParticleSurfaceBuilder.h"

bool ParticleSurfaceBuilder::smoothDepthGrid(std::int32_t, float)
{
    return true;
}
