#include "extension/ParticleSurfaceBuilder.h"

bool ParticleSurfaceBuilder::smoothMesh()
{
    return true;
}
