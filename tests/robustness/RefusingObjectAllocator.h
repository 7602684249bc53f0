#pragma once

#include <cstddef>

// This executable replaces the non-throwing operator new, the form through
// which the library allocates its objects, so a test can refuse it.
namespace ky::test
{
void refuseObjectAllocations(bool refuse);

// Calls of the non-throwing operator new so far, refused or not.
std::size_t objectAllocationRequests();
} // namespace ky::test
