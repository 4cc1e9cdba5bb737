/*
 * Diverts Qt messages of a chosen type into a list from construction to destruction. Qt takes a
 * plain function as its handler, so the state is static and just one capture may live at a time.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects the Qt messages of one type while it lives; the previous handler gets the rest.
class MessageCapture
{
public:
    explicit MessageCapture(QtMsgType type)
    {
        // The list outlives each capture, so what an earlier one collected must go first.
        clear();
        s_type = type;
        s_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture() { qInstallMessageHandler(s_previous); }

    QStringList messages() const
    {
        // Qt may call the handler from any thread.
        QMutexLocker lock(&s_lock);
        return s_messages;
    }
    void clear()
    {
        QMutexLocker lock(&s_lock);
        s_messages.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == s_type) {
            QMutexLocker lock(&s_lock);
            s_messages << text;
        } else if (s_previous) {
            s_previous(type, context, text);
        }
    }

    static inline QtMsgType s_type = QtDebugMsg;
    static inline QtMessageHandler s_previous = nullptr;
    static inline QMutex s_lock;
    static inline QStringList s_messages;
};
