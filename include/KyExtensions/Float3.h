#pragma once

// A point or direction of three single-precision components, laid out as the
// host reads it: x, y, z, 12 bytes, no padding.
struct Float3
{
    float x;
    float y;
    float z;
};

static_assert(sizeof(Float3) == 12, "Float3 is three packed floats");
