// Reader for plain-text particle lists (.xyz, .csv): one particle per line,
// values separated by blanks, commas or semicolons. Lines starting with '#',
// '//' or '%' are comments. Which columns hold x, y and z is never guessed:
// the caller names them, or a header line names them (x/y/z, px/py/pz,
// pos_x, position_0, Points:0 and the like, in any case; a commented header
// such as NumPy's "# x y z" counts when it has a name for every column), or
// the file has exactly three columns. A file of more columns with no usable
// names is refused rather than read from the wrong ones. Every row must hold
// as many values as the first, which is also how a line cut short shows.

#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

#include <algorithm>
#include <cctype>

namespace kyformats
{
namespace
{
bool isComment(std::string_view word)
{
    return word[0] == '#' || word[0] == '%' || word.substr(0, 2) == "//";
}

// The name reduced to lower-case letters and digits, without a unit in
// brackets at its end: "Pos_X [m]" -> "posx", "Points:0" -> "points0".
std::string normalized(std::string_view name)
{
    const std::size_t unit = name.find_first_of("[(");
    if (unit != std::string_view::npos && unit > 0)
        name = name.substr(0, unit);
    std::string out;
    for (const char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

bool namesAxis(const std::string& name, int axis)
{
    const std::string letter(1, static_cast<char>('x' + axis));
    const std::string digit(1, static_cast<char>('0' + axis));
    if (name == letter || name == letter + "pos" || name == letter + "position" || name == letter + "coord")
        return true;
    for (const char* prefix : {"p", "pos", "position", "point", "points", "coord", "coords", "coordinate", "coordinates"})
        if (name == prefix + letter || (std::string(prefix) != "p" && name == prefix + digit))
            return true;
    return false;
}

// The values of a line: split at commas or semicolons when the file uses
// them (names may then hold blanks, "x [m]"), else at blanks.
std::vector<std::string_view> splitRow(std::string_view line, std::string_view separators)
{
    std::vector<std::string_view> values = splitWords(line, separators);
    for (std::string_view& value : values)
    {
        const std::size_t first = value.find_first_not_of(" \t");
        value = first == std::string_view::npos ? std::string_view() : value.substr(first, value.find_last_not_of(" \t") - first + 1);
    }
    values.erase(std::remove_if(values.begin(), values.end(), [](std::string_view v) { return v.empty(); }), values.end());
    return values;
}

struct Row
{
    std::vector<std::string_view> words;
    std::size_t line = 0;
};
} // namespace

ParticleData readText(std::string_view bytes, const std::string& source, const TextColumns& columns)
{
    ParticleData data;
    data.format = "text";
    LineReader lines(bytes);
    std::vector<std::string_view> header;
    std::size_t headerLine = 0;
    std::vector<std::string_view> lastComment;
    std::size_t lastCommentLine = 0;
    std::size_t width = 0; // values per row, from the first data row
    std::size_t chosen[3] = {0, 1, 2};
    bool started = false;

    const auto choose = [&](const Row& first) {
        width = first.words.size();
        // A commented header counts only when it names every column.
        if (header.empty() && lastCommentLine + 1 == first.line && lastComment.size() == width)
        {
            header = lastComment;
            headerLine = lastCommentLine;
        }
        if (!header.empty() && header.size() != width)
            fail(source, lineAt(first.line),
                 std::to_string(width) + " values, but the header on " + lineAt(headerLine) + " names " +
                     std::to_string(header.size()) + " columns");
        if (columns)
        {
            for (int a = 0; a < 3; ++a)
            {
                if ((*columns)[a] < 1 || (*columns)[a] > width)
                    fail(source, lineAt(first.line),
                         "column " + std::to_string((*columns)[a]) + " of --columns does not exist (the rows have " +
                             std::to_string(width) + " columns, counted from 1)");
                chosen[a] = (*columns)[a] - 1;
            }
            return;
        }
        int found[3] = {-1, -1, -1};
        for (std::size_t c = 0; c < header.size(); ++c)
        {
            const std::string name = normalized(header[c]);
            for (int a = 0; a < 3; ++a)
                if (found[a] < 0 && namesAxis(name, a))
                    found[a] = static_cast<int>(c);
        }
        const int named = (found[0] >= 0) + (found[1] >= 0) + (found[2] >= 0);
        if (named == 3)
        {
            for (int a = 0; a < 3; ++a)
                chosen[a] = static_cast<std::size_t>(found[a]);
            return;
        }
        if (named > 0)
            fail(source, lineAt(headerLine),
                 "the header names " + std::string(found[0] < 0 ? "no x" : found[1] < 0 ? "no y" : "no z") +
                     " column; pick the x, y, z columns with --columns (counted from 1, e.g. --columns 1,2,3)");
        if (width < 3)
            fail(source, lineAt(first.line),
                 "expected three numbers, found " + std::to_string(width) + " value" + (width == 1 ? "" : "s"));
        if (width > 3)
            fail(source, lineAt(first.line),
                 std::to_string(width) + " columns and no header naming x, y and z: pick the position columns with "
                 "--columns (counted from 1, e.g. --columns 1,2,3)");
    };

    std::string_view separators;
    while (const auto line = lines.next())
    {
        const auto blankSplit = splitWords(*line, " \t,;");
        if (blankSplit.empty())
            continue;
        if (!isComment(blankSplit[0]) && separators.empty())
            separators = line->find(',') != std::string_view::npos   ? std::string_view(",")
                         : line->find(';') != std::string_view::npos ? std::string_view(";")
                                                                     : std::string_view(" \t");
        const auto words = isComment(blankSplit[0]) ? blankSplit : splitRow(*line, separators);
        if (words.empty())
            continue;
        if (isComment(words[0]))
        {
            if (!started)
            {
                const std::size_t namesStart = line->find_first_not_of(" \t#%/");
                lastComment = namesStart == std::string_view::npos ? std::vector<std::string_view>{}
                                                                   : splitWords(line->substr(namesStart), " \t,;");
                lastCommentLine = lines.lineNumber();
            }
            continue;
        }
        const Row row{words, lines.lineNumber()};
        if (!started && header.empty() &&
            std::any_of(words.begin(), words.end(), [](std::string_view w) { return !parseNumber<double>(w); }))
        {
            header = words;
            headerLine = row.line;
            continue;
        }
        if (!started)
        {
            choose(row);
            started = true;
            data.format = "text, x, y, z in columns " + std::to_string(chosen[0] + 1) + ", " +
                          std::to_string(chosen[1] + 1) + ", " + std::to_string(chosen[2] + 1);
            for (std::size_t c = 0; c < header.size(); ++c)
                if (c != chosen[0] && c != chosen[1] && c != chosen[2])
                    data.attributes.push_back({std::string(header[c]), 1, "text"});
        }
        const std::string where = lineAt(row.line);
        if (words.size() != width)
            fail(source, where,
                 std::to_string(words.size()) + " value" + (words.size() == 1 ? "" : "s") + ", but the first row has " +
                     std::to_string(width) + " (a line cut short or a missing value?)");
        for (int a = 0; a < 3; ++a)
        {
            const auto value = parseNumber<double>(words[chosen[a]]);
            if (!value)
                fail(source, where,
                     "expected a number in column " + std::to_string(chosen[a] + 1) + ", found " + quoted(words[chosen[a]]));
            data.positions.push_back(narrowToFloat(*value));
        }
    }
    return data;
}

} // namespace kyformats
