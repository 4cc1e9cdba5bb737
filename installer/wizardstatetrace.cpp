/*
 * Logs a one-line summary of the wizard's visible state after it changes. Page changes, toggled
 * choices, button events and progress all lead to schedule(), which folds them into one queued
 * write(). That reads the state afresh from the wizard, apart from the progress, which is
 * remembered from noteProgress().
 */
#include "wizardstatetrace.h"

#include <QAbstractButton>
#include <QEvent>
#include <QStringList>
#include <QTimer>
#include <QWizard>

namespace {

// The order must match names[] in write(), which is walked in step with this array.
constexpr QWizard::WizardButton tracedButtons[] = { QWizard::BackButton, QWizard::NextButton,
    QWizard::CommitButton, QWizard::FinishButton, QWizard::CancelButton };

} // namespace

// Create it after the pages have been added: choices are connected here once, so those on a later
// page would go unnoticed.
WizardStateTrace::WizardStateTrace(QWizard *wizard)
    : QObject(wizard)
    , m_wizard(wizard)
{
    for (const QWizard::WizardButton which : tracedButtons)
        wizard->button(which)->installEventFilter(this);
    connect(wizard, &QWizard::currentIdChanged, this, &WizardStateTrace::schedule);
    for (const int id : wizard->pageIds()) {
        for (QAbstractButton *choice : wizard->page(id)->findChildren<QAbstractButton *>()) {
            if (choice->isCheckable())
                connect(choice, &QAbstractButton::toggled, this, &WizardStateTrace::schedule);
        }
    }
}

void WizardStateTrace::noteProgress(int percent)
{
    m_progress = percent;
    schedule();
}

bool WizardStateTrace::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::EnabledChange:
    case QEvent::Show:
    case QEvent::Hide:
        schedule();
        break;
    default:
        break;
    }
    // The events are just observed; returning false lets the buttons handle them as usual.
    return false;
}

void WizardStateTrace::schedule()
{
    // Queued behind whatever the change posted (the repaint among it), and one line for a burst.
    if (m_pending)
        return;
    m_pending = true;
    QTimer::singleShot(0, this, &WizardStateTrace::write);
}

void WizardStateTrace::write()
{
    // Cleared first, so that a change from here on can queue another write.
    m_pending = false;
    QString line = QStringLiteral("wizard: page=%1 title=\"%2\"")
                       .arg(m_wizard->currentId())
                       .arg(m_wizard->currentPage() ? m_wizard->currentPage()->title() : QString());
    static const char *const names[] = { "back", "next", "commit", "finish", "cancel" };
    int i = 0;
    for (const QWizard::WizardButton which : tracedButtons) {
        const QAbstractButton *button = m_wizard->button(which);
        // Both tests are needed: a hidden button may well be enabled, yet nobody can press it.
        line += QStringLiteral(" %1=%2")
                    .arg(QLatin1String(names[i++]))
                    .arg(button->isVisible() && button->isEnabled() ? 1 : 0);
    }
    QStringList checked;
    if (const QWizardPage *page = m_wizard->currentPage()) {
        for (const QAbstractButton *choice : page->findChildren<QAbstractButton *>()) {
            if (choice->isCheckable() && choice->isChecked())
                checked << choice->objectName();
        }
    }
    line += QStringLiteral(" checked=%1 progress=%2")
                .arg(checked.join(QLatin1Char(',')))
                .arg(m_progress);
    // A burst that ends where it began adds no line, for example a button disabled and enabled
    // again before the timer fires.
    if (line == m_lastLine)
        return;
    m_lastLine = line;
    qDebug("%s", qPrintable(line));
}
