/*
 * Installs a message handler for its lifetime and keeps what arrives in a static list, which
 * texts() filters by type. Each new capture empties that list, so captures are meant to follow one
 * another and not to nest.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the Qt messages of a scope instead of letting the test framework judge them.
class MessageCapture
{
public:
    struct Message
    {
        QtMsgType type;
        QString text;
    };

    MessageCapture()
    {
        messages().clear();
        m_previous = qInstallMessageHandler(&MessageCapture::collect);
    }
    ~MessageCapture() { qInstallMessageHandler(m_previous); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList texts(QtMsgType type) const
    {
        QStringList found;
        for (const Message &message : messages()) {
            if (message.type == type)
                found << message.text;
        }
        return found;
    }

private:
    static QVector<Message> &messages()
    {
        // Static because a Qt message handler is a plain function and gets no pointer to the
        // object.
        static QVector<Message> collected;
        return collected;
    }
    static void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        messages().append({ type, text });
    }

    QtMessageHandler m_previous = nullptr;
};
