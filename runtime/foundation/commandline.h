#pragma once

#include <QString>
#include <QStringList>

// Splitting one line into words the way a command line is split, and argument vectors for the C
// library.

// Blanks separate words (and line feeds unless ALLOW_NEWLINE_IN_ARGS is on); apostrophes quote
// literally, double quotes honour backslash escapes, a backslash outside quotes is dropped. A word
// made only of quotes is an empty word.
QStringList splitArguments(const QString &text);

// Arrays of C strings end with a null pointer; the array and its strings come from malloc.
char *strdupOrNull(const char *text);
void freeStringArray(char **array);
// Null for a null text. An empty or null separator gives a piece per character of the local
// encoding (and an empty piece at each end); a byte that is no character is a piece of its own.
// The caller owns the result and releases it with freeStringArray.
char **splitToStringArray(const char *text, const char *separator);
