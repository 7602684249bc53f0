// Reader for plain-text particle lists (.xyz, .csv): three numbers per line,
// separated by blanks or commas. Lines starting with '#', '//' or '%' are
// comments; one header line of names before the first particle is allowed
// and its names beyond the third column are listed as attributes. Columns
// after the third are ignored.

#include "formats/ParticleReaders.h"
#include "formats/TextLines.h"

namespace kyformats
{

ParticleData readText(std::string_view bytes, const std::string& source)
{
    ParticleData data;
    data.format = "text";
    LineReader lines(bytes);
    bool seenHeader = false;
    while (const auto line = lines.next())
    {
        const auto words = splitWords(*line, " \t,;");
        if (words.empty() || words[0][0] == '#' || words[0][0] == '%' || words[0].substr(0, 2) == "//")
            continue;
        const std::string where = lineAt(lines.lineNumber());
        std::optional<double> values[3];
        for (std::size_t c = 0; c < 3 && c < words.size(); ++c)
            values[c] = parseNumber<double>(words[c]);
        const bool numeric = values[0] && values[1] && values[2];
        if (!numeric && data.positions.empty() && !seenHeader && !values[0])
        {
            seenHeader = true;
            for (std::size_t c = 3; c < words.size(); ++c)
                data.attributes.push_back({std::string(words[c]), 1, "text"});
            continue;
        }
        if (words.size() < 3)
            fail(source, where, "expected three numbers, found " + std::to_string(words.size()) + " value" +
                                    (words.size() == 1 ? "" : "s"));
        for (std::size_t c = 0; c < 3; ++c)
            if (!values[c])
                fail(source, where, "expected a number in column " + std::to_string(c + 1) + ", found " + quoted(words[c]));
        for (const auto& value : values)
            data.positions.push_back(static_cast<float>(*value));
    }
    return data;
}

} // namespace kyformats
