#pragma once

#include <string>
#include <string_view>

namespace kyformats
{

// Writes content to a temporary file beside path and renames it over path
// once complete, so a failed or interrupted run never leaves a half-written
// file. Throws std::runtime_error naming path on failure (the temporary file
// is removed).
void writeFileAtomically(const std::string& path, std::string_view content);

} // namespace kyformats
