#pragma once

#include <QString>

// The user's private directory inside the system temporary directory (or another base), and
// uniquely named temporary files. Failures of the directory checks go to errorHandler, whose
// default ends the program with a Qt fatal message; an embedding program may replace it.
class DirectoryAllocator
{
public:
    using ErrorHandler = void (*)(const QString &text);

    // A plain function pointer, so it holds its value before any other static initialiser runs.
    static ErrorHandler errorHandler;
    static void defaultErrorHandler(const QString &text);

    static QString systemTempDir();
    static QString userTempName();
    // Null after a failure; a null base means the system temporary directory.
    static QString userTempDir(const QString &base = QString());
    // Null, without a report, when the file cannot be created.
    static QString tempFile(const QString &directory, const QString &prefix);

private:
    DirectoryAllocator() = delete;
};
