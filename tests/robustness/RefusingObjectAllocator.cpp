// The replacement forwards to the ordinary operator new, so the block is
// released by the ordinary operator delete and sanitizers see a matching pair.

#include "RefusingObjectAllocator.h"

#include <new>

namespace
{
bool refusing = false;
std::size_t requests = 0;
} // namespace

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    ++requests;
    if (refusing)
        return nullptr;
    try
    {
        return ::operator new(bytes);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

namespace ky::test
{
void refuseObjectAllocations(bool refuse)
{
    refusing = refuse;
}

std::size_t objectAllocationRequests()
{
    return requests;
}
} // namespace ky::test
