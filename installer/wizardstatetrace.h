#pragma once

#include <QObject>
#include <QString>

class QWizard;

// Debug lines that say what the wizard shows once it has settled: the page, which of its buttons
// can be pressed, the checked choices on the page and the progress, one line after each change.
// Whoever drives the window waits for the line of the state a step needs instead of guessing
// from the picture.
//
//   wizard: page=1 title="Licence Agreement" back=1 next=1 commit=0 finish=0 cancel=1
//           checked=acceptRadioButton progress=0   (one line)
class WizardStateTrace : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(WizardStateTrace)

public:
    explicit WizardStateTrace(QWizard *wizard);

    void noteProgress(int percent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void schedule();
    void write();

    QWizard *m_wizard;
    int m_progress = 0;
    bool m_pending = false;
    QString m_lastLine;
};
