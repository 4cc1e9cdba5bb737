#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// On xcb Qt takes "-icon <file>" (also spelt "--icon") as its own window-icon option while the
// application object is built, so the installer would never see its "-icon". This keeps such
// arguments away from Qt: the copy handed to Qt carries a placeholder in their place, and the
// original text is put back when the remaining arguments are read.
class OwnOptions
{
public:
    OwnOptions(int argc, char **argv);

    // The argument count and vector to build the application object from; Qt may change both.
    int &argc() { return m_argc; }
    char **argv() { return m_argv.data(); }

    // The argument as given, for an entry of the application's argument list.
    QString restore(const QString &argument) const;

private:
    QVector<QByteArray> m_storage;
    QVector<QByteArray> m_held;
    QVector<char *> m_argv;
    int m_argc = 0;
};
