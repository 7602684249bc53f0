// Output files appear complete or not at all: they are written under a
// temporary name in the same folder (so the rename stays on one file system)
// and renamed when every byte is written.
//
// An interrupt must not leave the temporary files behind either. The signal
// handler may only touch lock-free atomics and end the process, so the
// writers do the cleaning: they write in blocks and, between blocks, look for
// a pending signal; one that finds it removes its temporary file, and the
// last write to stop ends the process. The handler ends the process itself
// only when no write is under way. Each writer announces itself before it
// looks for the signal, and the handler records the signal before it counts
// the writers, so either the writer sees the signal and creates nothing, or
// the handler sees the writer and leaves the exit to it.

#include "formats/OutputFile.h"

#include "formats/FilePaths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kyformats
{
namespace
{
std::atomic<int> pendingSignal{0};
std::atomic<int> writesUnderWay{0};
std::atomic<WriteProgressHook> progressHook{nullptr};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free counters");

// Large writes go out in blocks of this many bytes, so an interrupt is seen
// within one block.
constexpr std::size_t blockBytes = std::size_t{1} << 20;

extern "C" void onInterrupt(int signalNumber)
{
    pendingSignal.store(signalNumber);
    if (writesUnderWay.load() == 0)
        std::_Exit(128 + signalNumber);
}

long processId()
{
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

// Counts one write under way for its whole life; the last one to end after an
// interrupt ends the process.
class WriteUnderWay
{
public:
    WriteUnderWay()
    {
        writesUnderWay.fetch_add(1);
        if (pendingSignal.load() != 0)
        {
            finish();
            throw std::runtime_error("interrupted");
        }
    }
    ~WriteUnderWay() { finish(); }
    WriteUnderWay(const WriteUnderWay&) = delete;
    WriteUnderWay& operator=(const WriteUnderWay&) = delete;

private:
    void finish()
    {
        if (finished)
            return;
        finished = true;
        if (writesUnderWay.fetch_sub(1) == 1 && pendingSignal.load() != 0)
            std::_Exit(128 + pendingSignal.load());
    }

    bool finished = false;
};

std::runtime_error writeError(const std::string& path, int error)
{
    return std::runtime_error(path + ": cannot write: " + std::strerror(error));
}
} // namespace

void writeFileAtomically(const std::string& path, std::string_view content)
{
    namespace fs = std::filesystem;
    const fs::path target = pathFromUtf8(path);
    fs::path temporary = target;
    temporary.replace_filename(pathFromUtf8("." + utf8FromPath(target.filename()) + ".partial-" +
                                            std::to_string(processId())));

    const WriteUnderWay underWay;
    std::FILE* file = openFile(utf8FromPath(temporary), "wb");
    if (file == nullptr)
        throw writeError(path, errno);
    std::error_code ignored;
    std::size_t written = 0;
    int error = 0;
    while (written < content.size() && pendingSignal.load() == 0)
    {
        const std::size_t block = std::min(blockBytes, content.size() - written);
        if (std::fwrite(content.data() + written, 1, block, file) != block)
        {
            error = errno;
            break;
        }
        written += block;
        if (const WriteProgressHook hook = progressHook.load())
            hook(written, content.size());
    }
    if (std::fclose(file) != 0 && error == 0)
        error = errno;
    if (pendingSignal.load() != 0)
    {
        fs::remove(temporary, ignored);
        throw std::runtime_error(path + ": interrupted");
    }
    if (error != 0 || written != content.size())
    {
        fs::remove(temporary, ignored);
        throw writeError(path, error != 0 ? error : EIO);
    }
    std::error_code renameError;
    fs::rename(temporary, target, renameError);
    if (renameError)
    {
        fs::remove(temporary, ignored);
        throw std::runtime_error(path + ": cannot write: " + renameError.message());
    }
}

void removePartialFilesOnInterrupt()
{
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
}

bool interruptRequested()
{
    return pendingSignal.load() != 0;
}

void setWriteProgressHook(WriteProgressHook hook)
{
    progressHook.store(hook);
}

} // namespace kyformats
