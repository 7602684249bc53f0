// Numbered file names for frame sequences. Padding is written in the
// placeholder itself so one pattern names both the inputs and the outputs.

#include "kysurface/FrameSequence.h"

#include <cstdio>
#include <stdexcept>

namespace kysurface
{

std::optional<FramePattern> parseFramePattern(const std::string& text)
{
    const std::size_t open = text.find('{');
    if (open == std::string::npos)
        return std::nullopt;
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos)
        throw std::invalid_argument(text + ": '{' without '}' in the frame pattern");
    FramePattern pattern;
    pattern.prefix = text.substr(0, open);
    pattern.suffix = text.substr(close + 1);
    const std::string inside = text.substr(open + 1, close - open - 1);
    // An empty placeholder "{}" keeps padding 0; otherwise the text between the braces must be
    // ":0" and one or two digits, so "{:04}" leaves ":04" and padding 4.
    if (!inside.empty())
    {
        if (inside.size() < 3 || inside.compare(0, 2, ":0") != 0 ||
            inside.find_first_not_of("0123456789", 2) != std::string::npos || inside.size() > 4)
            throw std::invalid_argument(text + ": frame placeholder must be {} or {:0N} with N from 1 to 99");
        pattern.padding = std::stoi(inside.substr(2));
    }
    // Only the suffix is searched, since the prefix ends at the first '{' and cannot hold another.
    if (pattern.suffix.find('{') != std::string::npos)
        throw std::invalid_argument(text + ": only one frame placeholder is allowed");
    return pattern;
}

std::string frameName(const FramePattern& pattern, long frame)
{
    char number[32];
    // The "*" takes the width from padding, so padding 4 and frame 7 give "0007". Padding 0 adds
    // no zeros, and a number longer than the padding is written in full.
    std::snprintf(number, sizeof number, "%0*ld", pattern.padding, frame);
    return pattern.prefix + number + pattern.suffix;
}

std::pair<long, long> parseFrameRange(const std::string& text)
{
    // The search starts at 1, so a leading '-' is read by stol as a sign, not as the separator.
    // For example, "-3" parses as -3 and is then refused below.
    const std::size_t dash = text.find('-', 1);
    try
    {
        std::size_t used = 0;
        const long first = std::stol(text.substr(0, dash), &used);
        // The parse must use every character before the dash, so "3x-5" is refused.
        if (used != (dash == std::string::npos ? text.size() : dash))
            throw std::invalid_argument("");
        long last = first;
        if (dash != std::string::npos)
        {
            const std::string tail = text.substr(dash + 1);
            last = std::stol(tail, &used);
            if (used != tail.size())
                throw std::invalid_argument("");
        }
        if (first < 0 || last < first)
            throw std::invalid_argument("");
        return {first, last};
    }
    catch (const std::exception&)
    {
        throw std::invalid_argument("--frames " + text + ": expected FIRST-LAST with 0 <= FIRST <= LAST");
    }
}

} // namespace kysurface
