#include "makepath.h"

bool makePath(const QString &)
{
    return false;
}
