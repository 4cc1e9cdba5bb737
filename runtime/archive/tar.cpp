#include "tar.h"

Tar::Tar(QObject *parent)
    : QObject(parent)
{
    connect(this, &Tar::error, this, &Tar::noteError);
}

Tar::~Tar() = default;

void Tar::cancel()
{
    m_cancelled.store(true, std::memory_order_relaxed);
}

void Tar::noteError(const QString &text)
{
    m_lastError = text;
}

bool Tar::isCancelled() const
{
    return m_cancelled.load(std::memory_order_relaxed);
}

void Tar::reset()
{
    m_cancelled.store(false, std::memory_order_relaxed);
    m_lastError = QString();
}

QString Tar::lastError() const
{
    return m_lastError;
}

int Tar::countEntries(const QString &)
{
    return -1;
}
bool Tar::extract(const QString &, const QString &, int)
{
    return false;
}
bool Tar::create(const QString &, const FileList &, bool, const QString &, int *)
{
    return false;
}
bool Tar::writeSelfExtractingHeader(int, const QString &)
{
    return false;
}
QStringList Tar::listFiles(const QString &)
{
    return {};
}
bool Tar::containsSource(const FileList &, const QString &)
{
    return false;
}
int Tar::countFiles(const QString &)
{
    return -1;
}
bool Tar::copyDirectory(const QString &, const QString &, int, int *)
{
    return false;
}
bool Tar::copyFile(const QString &, const QString &)
{
    return false;
}
QStringList Tar::sharedLibraries(const QString &, QStringList *)
{
    return {};
}
void Tar::copyLibraries(const QString &, const QString &) { }
