#pragma once

#include <QSet>
#include <QString>

// The names of the libraries that ldd reports as not found for the file; empty when ldd cannot
// be started. Blocks until ldd has finished.
QSet<QString> findMissingLibraries(const QString &filePath);
