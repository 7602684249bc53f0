#pragma once

// Small particle files of every supported variant, generated in memory from
// one set of points so each reader can be checked against the same values.

#include <string>
#include <vector>

namespace fixtures
{

// Four points whose coordinates are exact in float and in short decimals.
const std::vector<float>& points();

std::string vtkLegacy(bool binary, bool polydata, bool doubles);
// format: "ascii", "binary" (inline base64), "appended-raw", "appended-base64".
std::string vtu(const std::string& format, bool zlib, bool header64, bool doubles, bool bigEndian = false);
// format: "ascii", "binary_little_endian", "binary_big_endian".
std::string ply(const std::string& format);
// detailFloat: the name of a one-float detail attribute holding detailValue;
// pointScales: a per-point "pscale" attribute, cycled over the points.
std::string bgeo(bool gzip, const std::string& detailFloat = "", float detailValue = 0,
                 const std::vector<float>& pointScales = {});
std::string xyz();
std::string csv();
std::string npy(bool doubles, bool fortran, bool bigEndian);
std::string raw(std::size_t stride);

std::string gzipped(const std::string& bytes);
std::string zlibCompressed(const std::string& bytes);
std::string base64(const std::string& bytes);

// A fresh, empty folder under the test temporary folder.
std::string freshFolder(const std::string& name);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

} // namespace fixtures
