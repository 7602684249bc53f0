#pragma once

#include "host/Camera.h"

#include <vector>

namespace kyhost
{

struct DemoScene
{
    std::vector<float> positions; // x, y, z per particle
    float particleRadius;
    LookAt camera;
};

// The same scene on every run and machine: a seeded generator and no input.
DemoScene makeDemoScene(double aspect);

} // namespace kyhost
