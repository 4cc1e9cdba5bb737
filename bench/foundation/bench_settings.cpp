// Times a settings read whose cache entry is current, the case every hot path hits, in the
// library's form (stamps checked without a lock, values published once) against the same cache
// guarded by one mutex per place. Both run on one thread and on several threads reading the
// same place at once; the shared column is wall time over the reads of all threads together.
//
//   bench_settings [--reads N] [--threads T]

#include "envsettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace EnvSettings;

// The reading rule of the library with every lookup under one lock per place.
template<typename Result> class LockedPlaceCache
{
public:
    explicit LockedPlaceCache(const char *suffix)
        : m_names(suffix)
    { }

    template<typename Reader> Result read(Reader reader)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        int index = 3;
        for (int i = 0; i < 3; ++i) {
            Presence &entry = m_presence[i];
            if (!isCurrent(entry.stamp)) {
                entry.stamp = Detail::generation();
                entry.present = Detail::readPresence(m_names.prefixed[i]);
            }
            if (entry.present) {
                index = i;
                break;
            }
        }
        Value &entry = m_values[index];
        if (!isCurrent(entry.stamp)) {
            entry.stamp = Detail::generation();
            entry.result = reader(m_names.prefixed[index]);
        }
        return entry.result;
    }

private:
    static bool isCurrent(uint32_t stamp)
    {
        return Detail::cacheEnabled() && stamp == Detail::generation();
    }
    struct Presence
    {
        uint32_t stamp = Detail::staleStamp;
        bool present = false;
    };
    struct Value
    {
        uint32_t stamp = Detail::staleStamp;
        Result result {};
    };

    std::mutex m_lock;
    const Detail::Names m_names;
    Presence m_presence[3];
    Value m_values[4];
};

QString lockedValue()
{
    static LockedPlaceCache<QString> cache("BENCH_TEXT");
    return cache.read(&Detail::readString);
}
bool lockedIsTrue()
{
    static LockedPlaceCache<bool> cache("BENCH_SWITCH");
    return cache.read(&Detail::readBoolean);
}
QString libraryValue()
{
    return value("BENCH_TEXT", ENV_PLACE);
}
bool libraryIsTrue()
{
    return isTrue("BENCH_SWITCH", ENV_PLACE);
}

// Nanoseconds per read, over all threads together: each thread does `reads` reads.
template<typename Read> double timeReads(Read read, long reads, int threads)
{
    std::atomic<long> sink { 0 };
    std::atomic<int> ready { 0 };
    std::atomic<bool> go { false };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            long local = 0;
            for (long i = 0; i < reads; ++i)
                local += long(read());
            sink += local;
        });
    }
    while (ready.load() < threads)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (sink.load() < 0)
        std::puts("");
    return std::chrono::duration<double, std::nano>(elapsed).count() / double(reads * threads);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ "reads", "Reads per thread.", "N", "5000000" });
    parser.addOption({ "threads", "Threads of the shared run.", "T", "4" });
    parser.process(app);
    const long reads = parser.value("reads").toLong();
    const int threads = parser.value("threads").toInt();
    if (reads <= 0 || threads <= 0) {
        std::fprintf(stderr, "bench_settings: --reads and --threads take positive numbers\n");
        return 2;
    }
    setenv("VYN_BENCH_TEXT", "a setting long enough to live on the heap", 1);
    setenv("TAVEL_BENCH_SWITCH", "yes", 1);
    invalidateCache();

    std::printf("%-28s %12s %12s\n", "ns per current read", "1 thread",
        qPrintable(QStringLiteral("%1 threads, all").arg(threads)));
    const auto row = [&](const char *name, auto read) {
        const double single = timeReads(read, reads, 1);
        const double shared = timeReads(read, reads, threads);
        std::printf("%-28s %12.1f %12.1f\n", name, single, shared);
    };
    row("string, stamp (library)", [] { return libraryValue().size(); });
    row("string, mutex per place", [] { return lockedValue().size(); });
    row("boolean, stamp (library)", [] { return libraryIsTrue(); });
    row("boolean, mutex per place", [] { return lockedIsTrue(); });
    return 0;
}
