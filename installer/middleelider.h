#pragma once

#include <QObject>
#include <QString>

class QLabel;

// Shows a one-line text in a label cut in the middle to the label's width, so that both ends of
// a long "Extracting ... to ..." stay readable; cut again when the label is resized.
class MiddleElider : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MiddleElider)

public:
    explicit MiddleElider(QLabel *label);

    void setText(const QString &text);
    QString text() const { return m_text; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void elide();

    QLabel *m_label;
    QString m_text;
};
