/*
 * Builds a second argument vector in which the icon options are swapped for numbered placeholders,
 * and maps the placeholders back on request. The number is the index into m_held, which ties the
 * constructor to restore().
 */
#include "ownoptions.h"

namespace {

// Starts with a control character, so that it is neither an option nor a destination anybody
// would type.
const char placeholderPrefix[] = "\x01own-option-";

bool isTakenByQt(const QByteArray &argument)
{
    return argument == "-icon" || argument == "--icon";
}

} // namespace

OwnOptions::OwnOptions(int argc, char **argv)
    : m_argc(argc)
{
    m_storage.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (i > 0 && isTakenByQt(argument)) {
            // Numbered before the append, so the first held argument gets 0, its own index in
            // m_held.
            m_storage.append(placeholderPrefix + QByteArray::number(m_held.size()));
            m_held.append(argument);
        } else {
            m_storage.append(argument);
        }
    }
    // Pointers are taken once m_storage is complete; they point into its byte arrays, which must
    // stay unchanged afterwards.
    for (QByteArray &argument : m_storage)
        m_argv.append(argument.data());
    m_argv.append(nullptr);
}

QString OwnOptions::restore(const QString &argument) const
{
    const QString prefix = QString::fromLatin1(placeholderPrefix);
    if (!argument.startsWith(prefix))
        return argument;
    bool ok = false;
    const int index = argument.midRef(prefix.size()).toInt(&ok);
    // Text that has the prefix but no valid index is handed back as it came.
    if (!ok || index < 0 || index >= m_held.size())
        return argument;
    return QString::fromLocal8Bit(m_held.at(index));
}
