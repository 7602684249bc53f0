// The exhaustive check of the library's arc sine: for every float s in
// [0, 1], the normals' weight (pi/2 as a float for s = 1, ky::arcSine below)
// against asin(s) correctly rounded to float, with GNU MPFR as the reference;
// also the vector version against the scalar one, and the C runtime's double
// asin rounded to float (what the normals used before) against the reference.
//
// A float f is asin(s) correctly rounded when asin(s) lies strictly between
// the midpoints m- and m+ that f shares with its neighbours, that is, since
// sin increases on [0, pi/2], when sin(m-) < s < sin(m+). MPFR gives sin(m)
// to 64 bits rounded to nearest; the value one step below and one above
// bound the exact sine, and s is compared with those bounds. Where s falls
// between them, asin(s) itself is compared with the midpoint at 256 bits,
// rounded down and up. The midpoints are exact in double.
//
//   KyArcSineCheck [--threads N] [--lanes]
//
// Prints one result line; exits 1 when the library's weight differs from the
// correctly rounded value for any s, a comparison stays undecided, or the
// check fails its own test (every 4096th s, both neighbours of the correctly
// rounded float must be rejected). --lanes checks only the vector versions
// (four lanes with SSE2, eight with AVX2 and sixteen with AVX-512 where the
// processor has them) against
// the scalar one, for every s in [0, 1): seconds instead of minutes.

#include "surface/ArcSine.h"

#include <mpfr.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr float halfPi = 1.5707964f; // the weight for s >= 1
constexpr std::uint32_t lastBits = 0x3f800000u; // 1.0f
constexpr std::uint32_t chunkSize = 1u << 20;

float fromBits(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// -1 when s < sin(m), +1 when s > sin(m); 0 when undecided. m in (0, pi/2].
class SineComparer
{
public:
    SineComparer()
    {
        mpfr_inits2(64, sine, lower, upper, static_cast<mpfr_ptr>(nullptr));
        mpfr_init2(argument, 60);
        mpfr_inits2(256, wideSine, wideArcSineDown, wideArcSineUp, static_cast<mpfr_ptr>(nullptr));
    }
    ~SineComparer()
    {
        mpfr_clears(sine, lower, upper, argument, wideSine, wideArcSineDown, wideArcSineUp,
                    static_cast<mpfr_ptr>(nullptr));
    }

    int compare(float s, double m)
    {
        if (!haveCached || m != cachedMidpoint)
        {
            mpfr_set_d(argument, m, MPFR_RNDN); // exact: m has at most 26 significant bits
            mpfr_sin(sine, argument, MPFR_RNDN);
            mpfr_set(lower, sine, MPFR_RNDN);
            mpfr_nextbelow(lower);
            mpfr_set(upper, sine, MPFR_RNDN);
            mpfr_nextabove(upper);
            cachedMidpoint = m;
            haveCached = true;
        }
        if (mpfr_cmp_d(lower, double(s)) > 0)
            return -1;
        if (mpfr_cmp_d(upper, double(s)) < 0)
            return 1;
        // Too close to call from the sine: compare asin(s) with m directly.
        mpfr_set_d(wideSine, double(s), MPFR_RNDN);
        mpfr_asin(wideArcSineDown, wideSine, MPFR_RNDD);
        mpfr_asin(wideArcSineUp, wideSine, MPFR_RNDU);
        ++slowComparisons;
        if (mpfr_cmp_d(wideArcSineUp, m) < 0)
            return -1;
        if (mpfr_cmp_d(wideArcSineDown, m) > 0)
            return 1;
        return 0;
    }

    std::uint64_t slowComparisons = 0;

private:
    mpfr_t sine, lower, upper, argument, wideSine, wideArcSineDown, wideArcSineUp;
    double cachedMidpoint = 0.0;
    bool haveCached = false;
};

struct Counts
{
    std::uint64_t checked = 0, libraryWrong = 0, runtimeWrong = 0, runtimeDiffers = 0, vectorDiffers = 0,
                  undecided = 0, slowComparisons = 0, selfCheckFailures = 0;
    std::vector<std::uint32_t> examples; // bits of a few s where something differs
};

float libraryWeight(float s)
{
    return s >= 1.0f ? halfPi : ky::arcSine(s);
}

// 1 when f is asin(s) correctly rounded, 0 when it isn't, -1 when undecided.
int isCorrectlyRounded(SineComparer& comparer, float s, float f)
{
    if (s == 0.0f)
        return bitsOf(f) == 0 ? 1 : 0;
    if (!(f > 0.0f))
        return 0;
    const float below = std::nextafter(f, 0.0f);
    const float above = std::nextafter(f, 2.0f);
    const double lowMidpoint = 0.5 * (double(below) + double(f));
    const double highMidpoint = 0.5 * (double(f) + double(above));
    // s > sin(lowMidpoint), and s < sin(highMidpoint) unless that midpoint
    // lies past pi/2, where asin(s) <= pi/2 is below it anyway.
    const int low = comparer.compare(s, lowMidpoint);
    if (low == 0)
        return -1;
    if (low < 0)
        return 0;
    if (highMidpoint >= 1.5707963267948966)
        return 1;
    const int high = comparer.compare(s, highMidpoint);
    if (high == 0)
        return -1;
    return high < 0 ? 1 : 0;
}

void checkChunk(std::uint32_t firstBits, std::uint32_t endBits, Counts& counts)
{
    SineComparer comparer;
    for (std::uint32_t bits = firstBits; bits < endBits; bits += 4)
    {
        float sines[4];
        for (std::uint32_t lane = 0; lane < 4; ++lane)
            sines[lane] = fromBits(std::min(bits + lane, lastBits));
        float vector[4];
#if KY_HAS_SSE2
        _mm_storeu_ps(vector, ky::arcSineFour(_mm_loadu_ps(sines)));
#else
        for (std::uint32_t lane = 0; lane < 4; ++lane)
            vector[lane] = ky::arcSine(sines[lane]);
#endif
        for (std::uint32_t lane = 0; lane < 4 && bits + lane < endBits; ++lane)
        {
            const float s = sines[lane];
            const float library = libraryWeight(s);
            const float runtime = s >= 1.0f ? halfPi : static_cast<float>(std::asin(double(s)));
            ++counts.checked;
            bool noteworthy = false;
            if (s < 1.0f && bitsOf(vector[lane]) != bitsOf(library))
            {
                ++counts.vectorDiffers;
                noteworthy = true;
            }
            if (bitsOf(runtime) != bitsOf(library))
            {
                ++counts.runtimeDiffers;
                noteworthy = true;
            }
            const int libraryResult = isCorrectlyRounded(comparer, s, library);
            if (libraryResult < 0)
                ++counts.undecided;
            else if (libraryResult == 0)
                ++counts.libraryWrong;
            if (libraryResult != 1)
                noteworthy = true;
            const int runtimeResult =
                bitsOf(runtime) == bitsOf(library) ? libraryResult : isCorrectlyRounded(comparer, s, runtime);
            if (runtimeResult != 1)
                ++counts.runtimeWrong;
            // Now and then, the check's own test: the floats on either side of
            // a correctly rounded result must be rejected.
            if (libraryResult == 1 && s > 0.0f && s < 1.0f && (bitsOf(s) & 0xfff) == 0)
                for (const float neighbour : {std::nextafter(library, 0.0f), std::nextafter(library, 2.0f)})
                    if (isCorrectlyRounded(comparer, s, neighbour) != 0)
                        ++counts.selfCheckFailures;
            if (noteworthy && counts.examples.size() < 8)
                counts.examples.push_back(bitsOf(s));
        }
    }
    counts.slowComparisons += comparer.slowComparisons;
}

#if KY_HAS_AVX2_PATHS
__attribute__((target("avx2"))) void arcSineEightLanes(const float sines[8], float lanes[8])
{
    _mm256_storeu_ps(lanes, ky::arcSineEight(_mm256_loadu_ps(sines)));
}

__attribute__((target("avx512f"))) void arcSineSixteenLanes(const float sines[16], float lanes[16])
{
    _mm512_storeu_ps(lanes, ky::arcSineSixteen(_mm512_loadu_ps(sines)));
}
#endif

struct LaneCounts
{
    std::uint64_t four = 0, eight = 0, sixteen = 0; // s where that many lanes differ from the scalar
};

// Counts the s in [firstBits, endBits) below 1 where four, eight or sixteen
// lanes differ from the scalar arc sine.
void checkLanes(std::uint32_t firstBits, std::uint32_t endBits, bool eightLanes, bool sixteenLanes,
                LaneCounts& differ)
{
    for (std::uint32_t bits = firstBits; bits < endBits; bits += 16)
    {
        float sines[16], scalar[16], four[16], eight[16], sixteen[16];
        for (std::uint32_t lane = 0; lane < 16; ++lane)
        {
            sines[lane] = fromBits(std::min(bits + lane, lastBits - 1));
            scalar[lane] = ky::arcSine(sines[lane]);
            four[lane] = eight[lane] = sixteen[lane] = scalar[lane];
        }
#if KY_HAS_SSE2
        for (std::uint32_t lane = 0; lane < 16; lane += 4)
            _mm_storeu_ps(four + lane, ky::arcSineFour(_mm_loadu_ps(sines + lane)));
#endif
#if KY_HAS_AVX2_PATHS
        if (eightLanes)
        {
            arcSineEightLanes(sines, eight);
            arcSineEightLanes(sines + 8, eight + 8);
        }
        if (sixteenLanes)
            arcSineSixteenLanes(sines, sixteen);
#endif
        for (std::uint32_t lane = 0; lane < 16 && bits + lane < endBits; ++lane)
        {
            differ.four += bitsOf(four[lane]) != bitsOf(scalar[lane]) ? 1 : 0;
            differ.eight += bitsOf(eight[lane]) != bitsOf(scalar[lane]) ? 1 : 0;
            differ.sixteen += bitsOf(sixteen[lane]) != bitsOf(scalar[lane]) ? 1 : 0;
        }
    }
}

// --lanes: every s in [0, 1), the vector versions against the scalar one.
int checkAllLanes(unsigned threadCount)
{
#if KY_HAS_AVX2_PATHS
    const bool eightLanes = __builtin_cpu_supports("avx2");
    const bool sixteenLanes = __builtin_cpu_supports("avx512f");
#else
    const bool eightLanes = false, sixteenLanes = false;
#endif
    const std::uint32_t chunkCount = (lastBits + chunkSize - 1) / chunkSize;
    std::atomic<std::uint32_t> nextChunk{0};
    std::atomic<std::uint64_t> fourDiffer{0}, eightDiffer{0}, sixteenDiffer{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threadCount; ++t)
        workers.emplace_back([&] {
            for (std::uint32_t chunk; (chunk = nextChunk++) < chunkCount;)
            {
                LaneCounts differ;
                const std::uint32_t first = chunk * chunkSize;
                checkLanes(first, std::min(lastBits, first + chunkSize), eightLanes, sixteenLanes, differ);
                fourDiffer += differ.four;
                eightDiffer += differ.eight;
                sixteenDiffer += differ.sixteen;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    std::printf("arc sine lanes, all %u floats s in [0, 1): four lanes (SSE2) vs scalar: %llu differ; eight lanes "
                "(AVX2) vs scalar: %s; sixteen lanes (AVX-512) vs scalar: %s\n",
                lastBits, (unsigned long long)fourDiffer.load(),
                eightLanes ? (std::to_string(eightDiffer.load()) + " differ").c_str() : "not run (no AVX2)",
                sixteenLanes ? (std::to_string(sixteenDiffer.load()) + " differ").c_str() : "not run (no AVX-512)");
    return fourDiffer == 0 && eightDiffer == 0 && sixteenDiffer == 0 ? 0 : 1;
}
} // namespace

int main(int argumentCount, char** arguments)
{
    unsigned threadCount = 4;
    bool lanesOnly = false;
    for (int k = 1; k < argumentCount; ++k)
    {
        if (std::strcmp(arguments[k], "--threads") == 0 && k + 1 < argumentCount)
            threadCount = unsigned(std::max(1, std::atoi(arguments[++k])));
        else if (std::strcmp(arguments[k], "--lanes") == 0)
            lanesOnly = true;
        else
        {
            std::fprintf(stderr, "usage: %s [--threads N] [--lanes]\n", arguments[0]);
            return 2;
        }
    }
    if (lanesOnly)
        return checkAllLanes(threadCount);

    const std::uint32_t endBits = lastBits + 1;
    const std::uint32_t chunkCount = (endBits + chunkSize - 1) / chunkSize;
    std::atomic<std::uint32_t> nextChunk{0};
    std::mutex merge;
    Counts total;
    std::uint32_t chunksDone = 0;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threadCount; ++t)
        workers.emplace_back([&] {
            for (std::uint32_t chunk; (chunk = nextChunk++) < chunkCount;)
            {
                Counts counts;
                const std::uint32_t first = chunk * chunkSize;
                checkChunk(first, std::min(endBits, first + chunkSize), counts);
                const std::lock_guard<std::mutex> lock(merge);
                total.checked += counts.checked;
                total.libraryWrong += counts.libraryWrong;
                total.runtimeWrong += counts.runtimeWrong;
                total.runtimeDiffers += counts.runtimeDiffers;
                total.vectorDiffers += counts.vectorDiffers;
                total.undecided += counts.undecided;
                total.slowComparisons += counts.slowComparisons;
                total.selfCheckFailures += counts.selfCheckFailures;
                for (const std::uint32_t bits : counts.examples)
                    if (total.examples.size() < 8)
                        total.examples.push_back(bits);
                std::fprintf(stderr, "\rchecked %u of %u chunks", ++chunksDone, chunkCount);
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    std::fprintf(stderr, "\n");
    for (const std::uint32_t bits : total.examples)
    {
        const float s = fromBits(bits);
        std::printf("s = %a: library %a, runtime %a\n", double(s), double(libraryWeight(s)),
                    double(s >= 1.0f ? halfPi : static_cast<float>(std::asin(double(s)))));
    }
    std::printf("arc sine, all %llu floats s in [0, 1]: library vs correctly rounded (MPFR): %llu differ, %llu "
                "undecided; vector vs scalar: %llu differ; C runtime (double asin rounded to float) vs library: %llu "
                "differ, vs correctly rounded: %llu differ (%llu comparisons went to 256-bit asin; %llu self-check "
                "failures)\n",
                (unsigned long long)total.checked, (unsigned long long)total.libraryWrong,
                (unsigned long long)total.undecided, (unsigned long long)total.vectorDiffers,
                (unsigned long long)total.runtimeDiffers, (unsigned long long)total.runtimeWrong,
                (unsigned long long)total.slowComparisons, (unsigned long long)total.selfCheckFailures);
    return total.libraryWrong == 0 && total.undecided == 0 && total.vectorDiffers == 0 &&
                   total.selfCheckFailures == 0
               ? 0
               : 1;
}
