// The program's string table: ten language blocks with the same 53 text ids.
#pragma once

#include <QString>

constexpr int kLanguageCount = 10;

// Text number language * 1000 + id; an empty text for a number that does not exist.
QString LoadTextFor(int language, int id);

// The ids every block holds, ascending.
const int* TextIds(int* count);
