#include "extension/ParticleSurfaceBuilder.h"

bool ParticleSurfaceBuilder::extractSurfaceMultiLevel(float)
{
    return extractSurface();
}
