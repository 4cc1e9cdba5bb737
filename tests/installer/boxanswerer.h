#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QWidget;

// Answers the application's modal dialogs from a timer while a test's code blocks in them, and
// remembers the message boxes it saw.
class BoxAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QString text;
        int icon;
    };

    // answer < 0 closes a box as its window's close button would; otherwise the standard
    // button of that value is clicked.
    explicit BoxAnswerer(int answer = -1, QObject *parent = nullptr);

    // For dialogs other than message boxes, e.g. the file dialog.
    void setDialogHandler(std::function<void(QWidget *)> handler) { m_dialogHandler = handler; }
    void setAnswer(int answer) { m_answer = answer; }

    QList<Box> boxes;

private:
    void poll();

    QTimer m_timer;
    int m_answer;
    std::function<void(QWidget *)> m_dialogHandler;
};
