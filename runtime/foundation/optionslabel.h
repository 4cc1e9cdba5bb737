#pragma once

#include <QString>

// The translated word "Options", in the translation context of QObject.
QString optionsLabel();
