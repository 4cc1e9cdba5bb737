// Times localHostNames and the ranking of 20 candidates on a private network namespace with a
// tap, a tun and an alias on lo, answering names from a private hosts file.
#include "helpers/testinterfaces.h"
#include "localaddresses.h"
#include "privatenamespaces.h"
#include "routability.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// With an even count, rounds / 2 picks sample 25 of 0 to 49, the upper of the two middle ones, not
// their mean.
const int rounds = 50;

// Whatever run does counts towards the time, and its return value is only printed: the size shown
// is that of the last round.
void report(const char *what, const std::function<int()> &run)
{
    std::vector<double> milliseconds;
    int size = 0;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        size = run();
        milliseconds.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("%-28s median %.3f ms, min %.3f ms, max %.3f ms (%d entries, %d rounds)\n", what,
        milliseconds[rounds / 2], milliseconds.front(), milliseconds.back(), size, rounds);
}

} // namespace

int main(int argc, char *argv[])
{
    const PrivateNamespaces namespaces { PrivateNamespaces::Network | PrivateNamespaces::Uts,
        "benchhost", "127.0.0.1 localhost\n10.0.0.5 benchhost\n" };
    // A status of zero or more ends the process with that exit code; only a negative one goes on
    // to the measurement.
    const int status = runInPrivateNamespaces(argc, argv, namespaces);
    if (status >= 0)
        return status;
    if (!insidePrivateNamespaces()) {
        std::printf("bench_hostidentity: %s\n", qPrintable(privateNamespacesSkipReason()));
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestInterfaces net;
    // Each interface is added before its addresses, and the chain stops at the first failure, so
    // no later call runs before lastError() is printed.
    if (!(net.add("eth0", "tap") && net.add("ib0", "tun") && net.addAddress("eth0", "10.0.0.5/24")
            && net.addAddress("eth0", "2001:db8::5/64") && net.addAddress("ib0", "192.168.1.5/16")
            && net.addAddress("lo", "127.42.42.1/8"))) {
        std::printf("bench_hostidentity: %s\n", qPrintable(net.lastError()));
        return 1;
    }

    QList<QHostAddress> candidates;
    for (int i = 0; i < 10; ++i) {
        candidates.append(QHostAddress(QStringLiteral("10.0.%1.7").arg(i * 25)));
        candidates.append(QHostAddress(QStringLiteral("2001:db8:%1::9").arg(i)));
    }
    report("localHostNames", [] { return int(localHostNames().size()); });
    // The pair from i = 0 goes in as the first argument and the other 18 as the second; cutting
    // the list is part of the time.
    report("rank 20 candidates", [&candidates] {
        return int(rankRoutableAddresses(candidates.mid(0, 2), candidates.mid(2)).size());
    });
    return 0;
}
