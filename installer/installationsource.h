#pragma once

#include <QString>

// The first candidate directory that holds the archive, "bin/zot" or "bin/vyn"; null when none.
QString findInstallationSource();
