#pragma once

#include <QByteArray>
#include <QString>

// Which handshake a TCP connection runs, and the session key it proves knowledge of. The key is a
// secret: it is only ever combined into digests or decoded into a TLS pre-shared key.
class AuthMode
{
public:
    enum Mode { Off = 0, Cram = 1, CramPort = 2, TlsPsk = 3 };

    static int defaultMode;

    explicit AuthMode(int mode = defaultMode)
        : m_mode(mode)
    { }

    int mode() const { return m_mode; }
    bool isEnabled() const { return m_mode != Off; }

    void setKey(const QString &key) { m_key = key.toLatin1(); }
    QByteArray key() const { return m_key; }
    void clearKey() { m_key.clear(); }

    // The bytes that key a challenge-response digest; the port only counts in "cram-port".
    QByteArray sessionKey(quint16 port) const;

    static QString name(int mode);
    static int parse(const QString &text);
    static AuthMode fromEnvironment(bool enabled);

private:
    qint32 m_mode;
    QByteArray m_key;
};
