#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Ends the program with a plain message when the display or the platform plug-in is missing;
// writes debug messages to standard error while the installer's debug setting is on and drops
// every other message.
void installerMessageHandler(
    QtMsgType type, const QMessageLogContext &context, const QString &text);

// TAVEL_DEBUG_INSTALLER (a debug category): the wizard's state and full status lines.
bool installerDebugEnabled();
