#include "commandline.h"

#include "envsettings.h"

#include <QByteArray>
#include <QList>
#include <QTextCodec>

#include <cstdlib>
#include <cstring>

namespace {

// The word being built; null until a character or a quote starts it, so that '' is a word.
class PendingWord
{
public:
    void append(const QStringRef &part)
    {
        // An empty run does not start a word, so several blanks in a row produce no empty words.
        m_started = m_started || !part.isEmpty();
        m_text.append(part);
    }
    void appendQuoted(const QString &part)
    {
        // Quotes start a word even with nothing between them.
        m_started = true;
        m_text.append(part);
    }
    void finishInto(QStringList *words)
    {
        if (m_started)
            words->append(m_text);
        m_started = false;
        m_text.clear();
    }

private:
    QString m_text;
    bool m_started = false;
};

char **stringArrayOf(const QList<QByteArray> &pieces)
{
    // One slot more than there are pieces, for the closing null pointer.
    char **array = static_cast<char **>(std::malloc(sizeof(char *) * size_t(pieces.size() + 1)));
    if (!array)
        return nullptr;
    for (int i = 0; i < pieces.size(); ++i) {
        array[i] = strdup(pieces.at(i).constData());
        if (!array[i]) {
            // The slots after this one are uninitialised, so the null here is what stops
            // freeStringArray after the strings already copied.
            array[i] = nullptr;
            freeStringArray(array);
            return nullptr;
        }
    }
    array[pieces.size()] = nullptr;
    return array;
}

// File names are bytes: a round trip through the local encoding would replace what is not valid
// in it.
QList<QByteArray> splitBytes(const QByteArray &text, const QByteArray &separator)
{
    // The separator must not be empty, or the search would match at the same place forever;
    // splitToStringArray sees to that. Empty pieces are kept: "a,,b," split at "," gives "a", "",
    // "b" and "".
    QList<QByteArray> pieces;
    int from = 0;
    for (;;) {
        const int at = text.indexOf(separator, from);
        if (at < 0)
            break;
        pieces.append(text.mid(from, at - from));
        from = at + separator.size();
    }
    pieces.append(text.mid(from));
    return pieces;
}

// The length of the shortest run of bytes at at that decodes to whole characters of the local
// encoding and encodes back to the same bytes; 0 when no run up to the longest sequence does.
int characterLength(QTextCodec *codec, const QByteArray &text, int at)
{
    constexpr int longestSequence = 4;
    for (int length = 1; length <= longestSequence && at + length <= text.size(); ++length) {
        // A byte-order mark is a character here, not a header to drop.
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        const QString decoded = codec->toUnicode(text.constData() + at, length, &state);
        if (state.invalidChars > 0)
            return 0;
        if (decoded.isEmpty() || state.remainingChars > 0)
            continue;
        return codec->fromUnicode(decoded) == text.mid(at, length) ? length : 0;
    }
    return 0;
}

// One piece per character with an empty piece at each end, as QString::split gives for an empty
// separator. A byte that starts no character is a piece of its own: decoding would replace it.
QList<QByteArray> splitCharacters(const QByteArray &text)
{
    QTextCodec *codec = QTextCodec::codecForLocale();
    QList<QByteArray> pieces { QByteArray("") };
    for (int at = 0; at < text.size();) {
        const int length = qMax(1, characterLength(codec, text, at));
        pieces.append(text.mid(at, length));
        at += length;
    }
    pieces.append(QByteArray(""));
    return pieces;
}

} // namespace

QStringList splitArguments(const QString &text)
{
    const bool newlineIsPlain = EnvSettings::isTrue("ALLOW_NEWLINE_IN_ARGS", ENV_PLACE);
    QStringList words;
    PendingWord word;
    const int length = text.size();
    // Plain characters are not copied one by one: runStart to i is the run still to be taken. Each
    // special character first takes that run and then moves runStart past itself.
    int runStart = 0;
    int i = 0;
    auto takeRun = [&] { word.append(text.midRef(runStart, i - runStart)); };
    // Gathers a quoted part from just after the opening quote; i ends after the closing quote.
    auto takeQuoted = [&](QChar quote, bool escapes) {
        QString part;
        ++i;
        while (i < length && text.at(i) != quote) {
            // The character after the backslash is taken literally, so an escaped quote does not
            // close the part and an escaped n is just n. A backslash that ends the text is
            // dropped.
            if (escapes && text.at(i) == QLatin1Char('\\')) {
                ++i;
                if (i >= length)
                    break;
            }
            part.append(text.at(i));
            ++i;
        }
        word.appendQuoted(part);
        // An unclosed quote runs to the end of the text and its contents are kept; there is no
        // closing character to skip then.
        if (i < length)
            ++i;
        runStart = i;
    };

    while (i < length) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(' ') || (c == QLatin1Char('\n') && !newlineIsPlain)) {
            takeRun();
            word.finishInto(&words);
            runStart = ++i;
        } else if (c == QLatin1Char('\'')) {
            takeRun();
            takeQuoted(c, false);
        } else if (c == QLatin1Char('"')) {
            takeRun();
            takeQuoted(c, true);
        } else if (c == QLatin1Char('\\')) {
            // Only the backslash goes; the next character is examined as usual. A backslash before
            // a blank therefore still ends the word, and one before a quote still opens a quoted
            // part.
            takeRun();
            runStart = ++i;
        } else {
            ++i;
        }
    }
    takeRun();
    word.finishInto(&words);
    return words;
}

// Exists because strdup itself must not be given a null pointer.
char *strdupOrNull(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// Relies on the closing null to find the end; a null array is accepted.
void freeStringArray(char **array)
{
    if (!array)
        return;
    for (char **entry = array; *entry; ++entry)
        std::free(*entry);
    std::free(array);
}

char **splitToStringArray(const char *text, const char *separator)
{
    if (!text)
        return nullptr;
    if (!*text)
        return stringArrayOf({ QByteArray("") });
    if (separator && *separator)
        return stringArrayOf(splitBytes(QByteArray(text), QByteArray(separator)));
    return stringArrayOf(splitCharacters(QByteArray(text)));
}
