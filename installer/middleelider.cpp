#include "middleelider.h"

#include <QEvent>
#include <QLabel>
#include <QSizePolicy>

MiddleElider::MiddleElider(QLabel *label)
    : QObject(label)
    , m_label(label)
{
    // The label takes the width the page gives it instead of widening the page to the text.
    QSizePolicy policy = label->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    label->setSizePolicy(policy);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->installEventFilter(this);
}

void MiddleElider::setText(const QString &text)
{
    m_text = text;
    elide();
}

bool MiddleElider::eventFilter(QObject *, QEvent *event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange)
        elide();
    return false;
}

void MiddleElider::elide()
{
    const int width = m_label->contentsRect().width();
    m_label->setText(m_label->fontMetrics().elidedText(m_text, Qt::ElideMiddle, qMax(width, 0)));
}
