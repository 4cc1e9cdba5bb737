/*
 * A 20 ms timer looks for an active modal widget. It also fires inside a dialog's own event loop,
 * so the dialog gets its answer while the code that opened it is still waiting.
 */
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

BoxAnswerer::BoxAnswerer(int answer, QObject *parent)
    : QObject(parent)
    , m_answer(answer)
{
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    m_timer.start(20);
}

void BoxAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    auto *box = qobject_cast<QMessageBox *>(modal);
    if (!box) {
        // Called again on each tick until the dialog has gone.
        if (m_dialogHandler)
            m_dialogHandler(modal);
        return;
    }
    // A box still visible on a later tick is neither recorded nor answered twice, unless boxes has
    // been emptied meanwhile.
    if (!boxes.isEmpty() && box->property("tavelAnswered").toBool())
        return;
    box->setProperty("tavelAnswered", true);
    boxes.append({ box->windowTitle(), box->text(), int(box->icon()) });
    if (m_answer < 0) {
        box->reject();
        return;
    }
    if (QAbstractButton *button = box->button(QMessageBox::StandardButton(m_answer)))
        button->click();
    else
        box->reject();
}
