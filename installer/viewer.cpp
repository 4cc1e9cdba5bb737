/*
 * Loads a whole text file into a text browser that fills the window, all within the constructor.
 */
#include "viewer.h"

#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QTextBrowser>
#include <QTextStream>

Viewer::Viewer(const QString &filePath, QWidget *parent)
    : QMainWindow(parent, Qt::WindowFlags())
    , m_textBrowser(new QTextBrowser(this))
{
    // Closing deletes the object, so it must be created with new and not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);

    m_textBrowser->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_textBrowser->setReadOnly(true);
    setCentralWidget(m_textBrowser);

    setWindowTitle(QFileInfo(filePath).fileName());

    QFile file(filePath);
    // If the file cannot be opened, the window still appears, titled but empty.
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        m_textBrowser->setPlainText(QTextStream(&file).readAll());

    // Wide enough for a line of typical release-notes prose, 40 lines high.
    const QFontMetrics metrics(m_textBrowser->font());
    // Measured in the browser's own font, so the window grows with it.
    const int width = metrics.horizontalAdvance(QStringLiteral(
        "    Your chosen program will be run using mpirun. If you have problems startingMMMMM"));
    resize(width, 40 * metrics.lineSpacing());

    m_textBrowser->setFocus(Qt::OtherFocusReason);
}

Viewer::~Viewer() = default;
