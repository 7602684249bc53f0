#pragma once

// Line-by-line reading for the text parts of particle files (headers of VTK
// and PLY, whole XYZ/CSV files), keeping the line number for messages and the
// byte offset where binary data starts after a header.

#include <charconv>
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

// Whole-word parses, no locale, no leading '+' trouble; nullopt when the word
// is not entirely a number.
template <typename T>
std::optional<T> parseNumber(std::string_view word)
{
    if (!word.empty() && word.front() == '+')
        word.remove_prefix(1);
    T value{};
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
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
