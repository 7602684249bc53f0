#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kyformats
{

// Writes content to a temporary file beside path and renames it over path
// once complete, so a failed or interrupted run never leaves a half-written
// file. Throws std::runtime_error naming path on failure (the temporary file
// is removed). Several threads may write different files at once.
void writeFileAtomically(const std::string& path, std::string_view content);

// Makes SIGINT and SIGTERM remove the temporary file of every write under
// way, then end the process with status 128 + the signal (130 for SIGINT,
// 143 for SIGTERM). A signal that comes while nothing is being written ends
// the process at once with the same status. Call once, early in main.
void removePartialFilesOnInterrupt();

// True once SIGINT or SIGTERM has arrived (after removePartialFilesOnInterrupt).
bool interruptRequested();

// Called after each block of a write with the bytes written so far; tests use
// it to hold a write half-way. Null (the default) calls nothing.
using WriteProgressHook = void (*)(std::size_t bytesWritten, std::size_t totalBytes);
void setWriteProgressHook(WriteProgressHook hook);

} // namespace kyformats
