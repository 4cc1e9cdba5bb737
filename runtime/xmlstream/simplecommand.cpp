/*
 * Cuts the text between an element's name and the next closing bracket out of a message, then
 * answers lookups by searching for quoted names. attribute() searches only that cut, while
 * parameter() searches the whole message and so does not depend on isValid().
 */
#include "simplecommand.h"

#include <QtGlobal>

SimpleCommand::SimpleCommand(const QString &text, const QString &elementName)
    : m_text(text)
{
    int scanStart = 0;
    if (!elementName.isNull()) {
        const QString opening = QLatin1Char('<') + elementName;
        const int found = text.indexOf(opening);
        if (found < 0)
            return;
        scanStart = found + opening.size();
    }
    const int close = text.indexOf(QLatin1Char('>'), scanStart);
    if (close < 0) {
        qWarning("SimpleXML: Element \"%s\" has no closing angle bracket: %s",
            elementName.toLocal8Bit().constData(), text.toLocal8Bit().constData());
        return;
    }
    // For "message" in <message type="ack"> this keeps the space before type, which attribute()
    // needs for its match.
    m_attributes = text.mid(scanStart, close - scanStart);
    m_valid = true;
}

QString SimpleCommand::attribute(const QString &name) const
{
    // The leading space keeps a lookup of "id" from matching the end of "uid".
    const QString key = QLatin1Char(' ') + name + QLatin1String("=\"");
    const int found = m_attributes.indexOf(key);
    if (found < 0)
        return QString();
    const int valueStart = found + key.size();
    const int valueEnd = m_attributes.indexOf(QLatin1Char('"'), valueStart);
    if (valueEnd < 0) {
        qWarning("SimpleCommand: \"%s\" attribute has no closing double quote.",
            name.toLocal8Bit().constData());
        return QString();
    }
    return m_attributes.mid(valueStart, valueEnd - valueStart);
}

QString SimpleCommand::parameter(const QString &name) const
{
    const QString key = QLatin1String(" name=\"") + name + QLatin1Char('"');
    const int found = m_text.indexOf(key);
    if (found < 0)
        return QString();
    // Skips further attributes up to the end of the opening tag. A missing bracket makes close -1
    // as well, so one check covers both failures.
    const int open = m_text.indexOf(QLatin1Char('>'), found + key.size());
    const QLatin1String endTag("</parameter>");
    const int close = open < 0 ? -1 : m_text.indexOf(endTag, open + 1);
    if (close < 0) {
        qWarning(
            "SimpleCommand: \"%s\" parameter has no closing tag.", name.toLocal8Bit().constData());
        return QString();
    }
    return m_text.mid(open + 1, close - open - 1);
}
