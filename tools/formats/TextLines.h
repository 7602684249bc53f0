#pragma once

// Line-by-line reading for the text parts of particle files (headers of VTK
// and PLY, whole XYZ/CSV files), keeping the line number for messages and the
// byte offset where binary data starts after a header.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyformats
{

class LineReader
{
public:
    explicit LineReader(std::string_view bytes, std::size_t offset = 0) : bytes(bytes), offset(offset) {}

    // The next line without its end (LF or CR LF); nullopt at the end of the data.
    std::optional<std::string_view> next()
    {
        if (offset >= bytes.size())
            return std::nullopt;
        const std::size_t end = bytes.find('\n', offset);
        std::string_view line = bytes.substr(offset, end == std::string_view::npos ? std::string_view::npos : end - offset);
        offset = end == std::string_view::npos ? bytes.size() : end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    }

    std::size_t lineNumber() const { return number; } // of the line next() returned last
    std::size_t position() const { return offset; }  // first byte after that line

private:
    std::string_view bytes;
    std::size_t offset;
    std::size_t number = 0;
};

inline std::vector<std::string_view> splitWords(std::string_view line, std::string_view separators = " \t")
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size())
    {
        const std::size_t start = line.find_first_not_of(separators, i);
        if (start == std::string_view::npos)
            break;
        std::size_t end = line.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        i = end;
    }
    return words;
}

// std::from_chars, also for floating-point values where the standard library
// parses only integers with it (libc++ before 17, the WebAssembly build's).
// There the C library's strtof/strtod read the word: they round correctly as
// from_chars does, and the spellings from_chars refuses (leading spaces,
// hexadecimal) are refused before them. The C locale is the only one such a
// build has, so the decimal point is always '.'.
template <typename T>
std::from_chars_result fromChars(const char* first, const char* last, T& value)
{
#if !defined(__cpp_lib_to_chars)
    if constexpr (std::is_floating_point_v<T>)
    {
        const std::string word(first, last);
        if (word.empty() || word.find_first_of(" \t\n\v\f\rxX") != std::string::npos)
            return {first, std::errc::invalid_argument};
        char* end = nullptr;
        errno = 0;
        const T parsed = std::is_same_v<T, float> ? T(std::strtof(word.c_str(), &end)) : T(std::strtod(word.c_str(), &end));
        if (end == word.c_str())
            return {first, std::errc::invalid_argument};
        const char* stop = first + (end - word.c_str());
        if (errno == ERANGE && std::abs(parsed) > T(1))
            return {stop, std::errc::result_out_of_range};
        value = parsed;
        return {stop, std::errc()};
    }
    else
#endif
        return std::from_chars(first, last, value);
}

// Whole-word parses, no locale, no leading '+' trouble; nullopt when the word
// is not entirely a number.
template <typename T>
std::optional<T> parseNumber(std::string_view word)
{
    if (!word.empty() && word.front() == '+')
        word.remove_prefix(1);
    T value{};
    const auto result = fromChars(word.data(), word.data() + word.size(), value);
    if (result.ec != std::errc() || result.ptr != word.data() + word.size())
    {
        // from_chars rejects "nan"/"inf" spellings with a sign on some libraries;
        // those are still numbers the caller must count and skip.
        if constexpr (std::is_floating_point_v<T>)
        {
            std::string lower(word);
            for (char& c : lower)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (lower == "nan" || lower == "-nan")
                return std::numeric_limits<T>::quiet_NaN();
            if (lower == "inf" || lower == "infinity")
                return std::numeric_limits<T>::infinity();
            if (lower == "-inf" || lower == "-infinity")
                return -std::numeric_limits<T>::infinity();
        }
        return std::nullopt;
    }
    return value;
}

inline std::string quoted(std::string_view text)
{
    constexpr std::size_t limit = 40;
    std::string shown(text.substr(0, limit));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return "\"" + shown + (text.size() > limit ? "...\"" : "\"");
}

} // namespace kyformats
