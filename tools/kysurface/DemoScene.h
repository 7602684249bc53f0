#pragma once

#include "kysurface/Camera.h"

#include <vector>

namespace kysurface
{

struct DemoScene
{
    std::vector<float> positions; // x, y, z per particle
    float particleRadius;
    LookAt camera;
};

// The same scene on every run and machine: a seeded generator and no input.
DemoScene makeDemoScene(double aspect);

} // namespace kysurface
