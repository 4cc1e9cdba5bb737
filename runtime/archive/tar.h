#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <sys/types.h>

class ArchiveSource;
class UnfinishedFile;
struct archive;
struct archive_entry;

// Reads, writes and copies trees of files. Every operation runs to its end on the calling thread
// and reports through the signals while it runs; the cancel flag may be set from any thread.
class Tar : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Tar)

public:
    // Source path on disk, name in the archive (null: the source path less its leading "/").
    using FileList = QList<QPair<QString, QString>>;

    explicit Tar(QObject *parent = nullptr);
    ~Tar() override;

    // Reading.
    int countEntries(const QString &archivePath);
    bool extract(const QString &archivePath, const QString &destination, int total);
    bool isCancelled() const;
    void reset();
    QString lastError() const;

    // Writing.
    bool create(const QString &outputPath, const FileList &files, bool gzip,
        const QString &stubPath = QString(), int *counter = nullptr);
    bool writeSelfExtractingHeader(int fd, const QString &stubPath);
    QStringList listFiles(const QString &directory);
    static bool containsSource(const FileList &files, const QString &path);

    // Tree copy.
    int countFiles(const QString &directory);
    bool copyDirectory(
        const QString &source, const QString &destination, int total, int *counter = nullptr);
    bool copyFile(const QString &source, const QString &destination);

    // Shared-library probes; they block until ldd has finished.
    static QStringList sharedLibraries(const QString &filePath, QStringList *missing = nullptr);
    void copyLibraries(const QString &filePath, const QString &destinationPrefix);

signals:
    void cancelled();
    void error(const QString &text);
    void status(const QString &text);
    void progress(int percent);

public slots:
    void cancel();
    void noteError(const QString &text);

private:
    // Emits cancelled() and returns true when the cancel flag is set.
    bool stopIfCancelled();
    // Emits cancelled() when the flag is set, else the error; returns false.
    bool failReading(const QString &text);
    bool openArchive(ArchiveSource &source, archive *reader, const QString &archivePath);
    // Why a member path (bytes, as stored) may not be written below the destination; empty when
    // it may.
    QString escapeReason(const QByteArray &memberPath, const QByteArray &destination) const;
    QString hardLinkReason(const QByteArray &linkTarget, const QByteArray &destination) const;
    // Why a member of this file type is not extracted; empty when it is.
    QString typeReason(unsigned int fileType) const;
    // True when the member path leads to the destination directory itself ("." or "./").
    static bool namesDestinationItself(const QByteArray &memberPath);
    bool extractMembers(ArchiveSource &source, archive *reader, archive *writer,
        const QString &archivePath, const QString &destination, int total,
        UnfinishedFile &unfinished);
    // Leaves the member's file noted in unfinished while it is not finished.
    bool writeMember(const ArchiveSource &source, archive *reader, archive *writer,
        archive_entry *entry, const QString &storedPath, const QByteArray &targetPath,
        const QString &archivePath, UnfinishedFile &unfinished);
    // The directories on the way down a tree copy, so that a link back to one of them is not
    // followed again.
    struct DirectoryWalk
    {
        struct Step
        {
            dev_t device;
            ino_t inode;
            QString path;
        };
        // False when the directory is already on the way; loopsTo then names it.
        bool enter(const QString &directory);
        void leave() { steps.removeLast(); }
        QList<Step> steps;
        QString loopsTo;
        // The copy's destination with its links resolved: no link below it may lead out of it.
        QString destinationRoot;
    };
    int countTree(const QString &directory, DirectoryWalk &walk);
    bool copyTree(const QString &source, const QString &destination, int total, int &counter,
        mode_t umask, DirectoryWalk &walk);
    bool copyOneFile(
        const QString &source, const QString &destination, mode_t umask, bool honourCancel);

    QString m_lastError;
    std::atomic<bool> m_cancelled { false };
};
