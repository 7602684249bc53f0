// Carries a finished vertex (viewport x, viewport y, clip-space z) back into
// world space through the inverse matrix. The vertex's depth is clip-space z
// before the division by w, so the fourth row of the inverse is solved for
// d = 1 / w first: d = q3*ndcX + q7*ndcY + q11*(z*d) + q15. Intermediate
// arithmetic is double; the result is rounded once per component.

#include "extension/ParticleSurfaceBuilder.h"

void ParticleSurfaceBuilder::unproject(const Float3& source, Float3& destination) const
{
    const float* q = inverseViewProjection;
    const float z = source.z;
    const float ndcX = source.x / viewportWidth * 2.0f - 1.0f;
    const float ndcY = source.y / viewportHeight * 2.0f - 1.0f;

    // A vanishing denominator gives d = 0, as a vanishing numerator would.
    const double denominator = 1.0 - double(z) * q[11];
    double d = denominator != 0.0 ? (double(ndcX) * q[3] + double(ndcY) * q[7] + q[15]) / denominator : 0.0;

    const double worldX = double(ndcX) * q[0] + double(ndcY) * q[4] + double(z) * d * q[8] + q[12];
    const double worldY = double(ndcX) * q[1] + double(ndcY) * q[5] + double(z) * d * q[9] + q[13];
    const double worldZ = double(ndcX) * q[2] + double(ndcY) * q[6] + double(z) * d * q[10] + q[14];
    if (d == 0.0)
        d = 1.0;
    const double inverseD = 1.0 / d;
    destination = Float3{static_cast<float>(worldX * inverseD), static_cast<float>(worldY * inverseD),
                         static_cast<float>(worldZ * inverseD)};
}
