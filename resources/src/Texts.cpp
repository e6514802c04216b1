/*
 * Finds a text by binary search in the generated id list; the position found there is also the
 * column in the language's row.
 */
#include "resources/Texts.h"

#include "TextTable.h"

#include <algorithm>
#include <iterator>

static_assert(texttable::kBlockCount == kLanguageCount, "one table in resources/strings per language");

QString LoadTextFor(int language, int id)
{
    if (language < 0 || language >= kLanguageCount)
        return {};
    const auto* const begin = std::begin(texttable::kIds);
    const auto* const end = std::end(texttable::kIds);
    const auto* const it = std::lower_bound(begin, end, id);
    // lower_bound gives the first id not below the wanted one, so a gap yields a neighbour that
    // must be refused.
    if (it == end || *it != id)
        return {};
    return QString::fromUtf8(texttable::kTexts[language][it - begin]);
}

const int* TextIds(int* count)
{
    if (count)
        *count = texttable::kIdCount;
    return texttable::kIds;
}
