#pragma once

#include <QProcessEnvironment>
#include <QString>

// What the tests of the built installer program share: a bare environment with fake XDG homes
// and the sample distribution.
namespace BlackBox {

// Only what the program needs: fake HOME and XDG directories below root (created here), user
// install mode for the xdg scripts, a PATH that starts with root + "/stubbin" (created, with a
// logging xdg-mime stub writing to root + "/xdg-mime.log"), and the sanitizer settings.
QProcessEnvironment environment(const QString &root);
// scripts/make-sample-dist.sh with the built installer; tree: the unpacked variant.
bool makeSampleDistribution(const QString &dir, bool tree = false);
QString sampleDistributionScript();
QString installerPath();
// A copy of the built program as dir/bin/installer, with the plug-in link its qt.conf expects.
bool placeInstaller(const QString &dir);
QString closeWindowPath();

} // namespace BlackBox
