/*
 * Tests DynamicArray's growth, resize and failure rules by reading its first, last and capacityEnd
 * pointers directly. The counting heap's failAllocation lets a test refuse allocations, and the
 * later failAllocation(0) call turns refusal off again. Growth goes from capacity n to 2n + 2. A
 * resize leaves capacity equal to size. A refused allocation leaves the array as it was, except
 * that a refused trim still shrinks the size.
 */
#include "extension/DynamicArrayStorage.h"
#include "support/CountingHeap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
TEST(DynamicArray, StartsWithoutStorage)
{
    DynamicArray<float> array;
    EXPECT_EQ(array.first, nullptr);
    EXPECT_EQ(array.last, nullptr);
    EXPECT_EQ(array.capacityEnd, nullptr);
    EXPECT_EQ(array.size(), 0u);
}

// capacities[k] is read after the (k+1)th push, and each full push takes capacity n to 2n + 2: 0
// to 2, 2 to 6, 6 to 14, then 14 to 30 on the fifteenth element.
TEST(DynamicArray, PushBackGrowsTwoSixFourteen)
{
    DynamicArray<std::int32_t> array;
    std::uint32_t capacities[15];
    for (std::int32_t k = 0; k < 15; ++k)
    {
        ASSERT_TRUE(array.pushBack(k));
        capacities[k] = array.capacity();
    }
    EXPECT_EQ(capacities[0], 2u);
    EXPECT_EQ(capacities[1], 2u);
    EXPECT_EQ(capacities[2], 6u);
    EXPECT_EQ(capacities[5], 6u);
    EXPECT_EQ(capacities[6], 14u);
    EXPECT_EQ(capacities[14], 30u);
    for (std::int32_t k = 0; k < 15; ++k)
        EXPECT_EQ(array[k], k);
}

TEST(DynamicArray, ResizeLeavesCapacityEqualToSize)
{
    DynamicArray<float> array;
    ASSERT_TRUE(array.resize(5, 2.5f));
    EXPECT_EQ(array.size(), 5u);
    EXPECT_EQ(array.capacity(), 5u);
    EXPECT_EQ(array[4], 2.5f);

    // The first pushBack after a resize grows to 2n + 2.
    ASSERT_TRUE(array.pushBack(7.0f));
    EXPECT_EQ(array.capacity(), 12u);

    // Resizing to the size with spare capacity trims.
    ASSERT_TRUE(array.resize(6));
    EXPECT_EQ(array.capacity(), 6u);

    // Shrinking keeps the first elements.
    ASSERT_TRUE(array.resize(2));
    EXPECT_EQ(array.capacity(), 2u);
    EXPECT_EQ(array[0], 2.5f);
    EXPECT_EQ(array[1], 2.5f);
}

TEST(DynamicArray, ResizeToZeroFreesTheBlock)
{
    DynamicArray<float> array;
    ASSERT_TRUE(array.resize(8));
    // clear empties the array but keeps its block, so capacity stays 8; only resize(0) gives the
    // block back and nulls all three pointers.
    array.clear();
    EXPECT_EQ(array.capacity(), 8u);
    ASSERT_TRUE(array.resize(0));
    EXPECT_EQ(array.first, nullptr);
    EXPECT_EQ(array.last, nullptr);
    EXPECT_EQ(array.capacityEnd, nullptr);
    EXPECT_EQ(array.capacity(), 0u);
}

TEST(DynamicArray, RefusedAllocationLeavesTheArrayAsItWas)
{
    DynamicArray<std::int32_t> array;
    ASSERT_TRUE(array.pushBack(1));
    ASSERT_TRUE(array.pushBack(2));
    std::int32_t* const block = array.first;

    // With capacity 2 full, pushBack needs a new block; when that is refused, both it and
    // resize(100) return false and keep the block, size and elements.
    ky::test::failAllocation(1);
    EXPECT_FALSE(array.pushBack(3));
    EXPECT_EQ(array.first, block);
    EXPECT_EQ(array.size(), 2u);
    EXPECT_EQ(array.capacity(), 2u);

    ky::test::failAllocation(1);
    EXPECT_FALSE(array.resize(100));
    EXPECT_EQ(array.first, block);
    EXPECT_EQ(array.size(), 2u);
    EXPECT_EQ(array[1], 2);
    ky::test::failAllocation(0);
}

TEST(DynamicArray, RefusedTrimKeepsEveryElement)
{
    DynamicArray<std::int32_t> array;
    for (std::int32_t k = 0; k < 5; ++k)
        ASSERT_TRUE(array.pushBack(k));
    // Five pushes leave capacity 6, so shrinking to 3 asks for a smaller block; when that is
    // refused, resize still succeeds and keeps the first three elements.
    ky::test::failAllocation(1);
    EXPECT_TRUE(array.resize(3));
    ky::test::failAllocation(0);
    EXPECT_EQ(array.size(), 3u);
    EXPECT_EQ(array[2], 2);
}
} // namespace
