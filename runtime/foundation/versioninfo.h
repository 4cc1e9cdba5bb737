#pragma once

#include <QString>

QString productVersion();
QString releaseVersion();
// Short display form: "25.1.3" with 7 gives "25.1$7".
QString displayVersion(const QString &version, int number);
QString displayVersion(int number);
// "architecture/distribution/version" of the build machine.
QString buildPlatform();
