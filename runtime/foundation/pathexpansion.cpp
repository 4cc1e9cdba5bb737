/*
 * Expands a typed path in two stages, first the leading tilde and then the environment variables.
 * The home directory comes from Qt for a bare "~" and from the password database for a named user.
 * Variables are applied one after another in the order of environ, each to the text that the
 * earlier ones left. needsExpansion is a separate test on single characters and looks nothing up.
 */
#include "pathexpansion.h"

#include <QDir>
#include <QRegularExpression>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char **environ;

namespace {

QString homeOfUser(const QString &name)
{
    const QByteArray local = name.toLocal8Bit();
    // sysconf answers -1 when the system sets no limit, so the size is raised to at least 1024
    // bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024)
        size = 1024;
    std::vector<char> buffer(static_cast<size_t>(size));
    for (;;) {
        struct passwd entry;
        struct passwd *found = nullptr;
        const int rc = getpwnam_r(local.constData(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles until it has reached 1 MiB; after that ERANGE counts as a failed
        // lookup and the loop ends.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR)
            continue;
        // An unknown user is no error for getpwnam_r: rc is 0 and found stays null.
        if (rc != 0 || !found || !found->pw_dir)
            return QString();
        // pw_dir points into the local buffer, so the text has to be copied out before returning.
        return QString::fromLocal8Bit(found->pw_dir);
    }
}

bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Replaces "$name" (ending at a word boundary) and "${name}" by the value. The scan resumes after
// each inserted value, so the value is taken as it stands.
void substituteVariable(QString &text, const QString &name, const QString &value)
{
    const QString braced = QLatin1String("${") + name + QLatin1Char('}');
    int at = text.indexOf(QLatin1Char('$'));
    while (at >= 0) {
        int length = 0;
        if (text.midRef(at, braced.size()) == braced) {
            length = braced.size();
        } else if (text.midRef(at + 1, name.size()) == name) {
            // With the name HOME, "$HOME/bin" matches five characters, while "$HOMEDIR" stays
            // because D continues the word.
            const int next = at + 1 + name.size();
            if (next >= text.size() || !isWordCharacter(text.at(next)))
                length = 1 + name.size();
        }
        if (length > 0) {
            text.replace(at, length, value);
            at = text.indexOf(QLatin1Char('$'), at + value.size());
        } else {
            at = text.indexOf(QLatin1Char('$'), at + 1);
        }
    }
}

} // namespace

bool needsExpansion(const QString &path)
{
    return path.contains(QLatin1Char('%')) || path.contains(QLatin1Char('$'))
        || path.startsWith(QLatin1Char('~'));
}

QString expandTilde(const QString &path)
{
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    // A blank ends the user name as a slash does: "~ann/x" and "~ann x" both look up "ann".
    static const QRegularExpression userEnd(QStringLiteral("[/ ]"));
    const int end = path.indexOf(userEnd);
    const QString userPart = end < 0 ? path : path.left(end);
    if (userPart == QLatin1String("~"))
        return QDir::homePath() + path.mid(1);
    const QString home = homeOfUser(userPart.mid(1));
    if (home.isNull())
        return path;
    return home + path.mid(userPart.size());
}

QString expandPath(const QString &path)
{
    QString result = expandTilde(path);
    if (result.contains(QLatin1Char('$'))) {
        for (char **entry = environ; entry && *entry; ++entry) {
            const QString text = QString::fromLocal8Bit(*entry);
            const int equals = text.indexOf(QLatin1Char('='));
            // An entry without a name would turn every lone "$" into its value.
            if (equals <= 0)
                continue;
            substituteVariable(result, text.left(equals), text.mid(equals + 1));
        }
    }
    // Trimming comes last, so blanks that a value brought to either end go too.
    return result.trimmed();
}
