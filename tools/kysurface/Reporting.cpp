// How kysurface talks to its user: warnings and errors as single lines on
// standard error, and a progress line for sequences.

#include "kysurface/Reporting.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kysurface
{
namespace
{
// Lets ProgressLine stay silent when standard error goes to a file or pipe, where the
// carriage-return rewriting would only leave clutter.
bool standardErrorIsTerminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}
} // namespace

void warn(const std::string& message)
{
    // The whole line is built first so it leaves in one fputs call rather than in pieces.
    const std::string line = "kysurface: warning: " + message + "\n";
    std::fputs(line.c_str(), stderr);
}

int reportError(const std::exception& error)
{
    const std::string line = std::string("kysurface: ") + error.what() + "\n";
    std::fputs(line.c_str(), stderr);
    // UsageError gives status 2; any other exception gives 1.
    return dynamic_cast<const UsageError*>(&error) ? exitUsageError : exitFileError;
}

std::string countOf(std::size_t count, const char* singular, const char* plural)
{
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

ProgressLine::ProgressLine(std::size_t total, bool enabled)
    : total(total), enabled(enabled && standardErrorIsTerminal())
{
}

void ProgressLine::frameFinished()
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++done;
    if (!enabled)
        return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Example: 3 frames done after 1.2 s gives 2.5 frames/s; with total 10, the 7 left take 2.8 s,
    // printed as "3 s left".
    const double rate = seconds > 0 ? done / seconds : 0;
    const double left = rate > 0 ? (total - done) / rate : 0;
    // The trailing spaces blank out characters left over from a longer previous line.
    std::fprintf(stderr, "\rframe %zu of %zu  %.1f frames/s  %.0f s left   ", done, total, rate, left);
    std::fflush(stderr);
}

void ProgressLine::finish()
{
    const std::lock_guard<std::mutex> lock(mutex);
    // The newline is printed only if a progress line was written.
    if (enabled && done > 0)
        std::fprintf(stderr, "\n");
}

} // namespace kysurface
