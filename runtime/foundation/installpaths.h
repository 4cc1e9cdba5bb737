#pragma once

#include <QString>

// The directories of an installed tree. One process-wide object, reached through instance();
// the setters are meant to run once at start-up.
class InstallPaths
{
public:
    InstallPaths();

    static InstallPaths *instance();

    // Every directory field but metrics names the same path.
    void setAll(const QString &path);
    void setRoot(const QString &root);
    void setRootFromApplication();
    void setConfigDirName(const QString &name);
    void setFlag(bool flag);

    QString root() const { return m_root; }
    QString bin() const { return m_bin; }
    QString lib() const { return m_lib; }
    QString libexec() const { return m_libexec; }
    QString configDirName() const { return m_configDirName; }
    QString resource() const { return m_resource; }
    QString icons() const { return m_icons; }
    QString metrics() const { return m_metrics; }
    QString bgTempDir() const { return m_bgTempDir; }
    bool flag() const { return m_flag; }

    static void warnIfMissing(const QString &directory);

private:
    QString m_root;
    QString m_bin;
    QString m_lib;
    QString m_libexec;
    QString m_configDirName;
    QString m_resource;
    QString m_icons;
    QString m_metrics;
    QString m_bgTempDir;
    bool m_flag = false;
};

// The installation root found through the real location of the back-end program
// "libexec/tavel-backend.<suffix>" under the root, or subPath under it; null when the program
// is missing.
QString libexecPath(const QString &suffix, const QString &subPath = QString());
