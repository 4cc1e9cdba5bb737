#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Ends the program with a plain message when the display or the platform plug-in is missing;
// drops every other message.
void installerMessageHandler(
    QtMsgType type, const QMessageLogContext &context, const QString &text);
