/*
 * Asks the installed translators on each call, without caching the answer.
 */
#include "optionslabel.h"

#include <QCoreApplication>

QString optionsLabel()
{
    return QCoreApplication::translate("QObject", "Options");
}
