#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kysurface
{

// The only exit statuses kysurface uses (documented in --help and the README).
enum ExitStatus : int
{
    exitSuccess = 0,
    exitFileError = 1,   // a file or its data: unreadable, malformed, unwritable, too large
    exitUsageError = 2,  // the command line: unknown or bad options
    exitInterrupted = 130 // SIGINT (SIGTERM gives 143)
};

// Bad options; reported like file errors but with the usage status.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One line on standard error, "kysurface: warning: ...". Thread-safe.
void warn(const std::string& message);

// One line on standard error, "kysurface: ..."; returns the status for it.
int reportError(const std::exception& error);

// "1 mesh", "3 meshes".
std::string countOf(std::size_t count, const char* singular, const char* plural);

// "frame 3 of 10  2.5 frames/s  3 s left" on a terminal's standard error,
// rewritten in place as frames finish; silent otherwise. Thread-safe.
class ProgressLine
{
public:
    ProgressLine(std::size_t total, bool enabled);
    void frameFinished();
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::size_t total, done = 0;
    bool enabled;
    Clock::time_point start = Clock::now();
};

} // namespace kysurface
