#pragma once

#include <QMainWindow>

class QTextBrowser;

// A read-only window on one text file; it deletes itself when closed.
class Viewer : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY(Viewer)

public:
    explicit Viewer(const QString &filePath, QWidget *parent = nullptr);
    ~Viewer() override;

private:
    QTextBrowser *m_textBrowser;
};
