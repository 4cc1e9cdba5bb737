// Prints the operating-system description and the Cray answer, waits for a line on standard
// input and prints the description again: the description is computed once per process.
#include "platformdetection.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::printf("%s\n%s\n", qPrintable(osDescription()), isCray() ? "cray" : "no cray");
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        return 1;
    std::printf("%s\n", qPrintable(osDescription()));
    return 0;
}
