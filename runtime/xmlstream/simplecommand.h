#pragma once

#include <QString>

// Finds an element's attribute text in a message by plain text search, without an XML parser,
// and reads single attributes or parameter elements from it. Entities are not decoded.
class SimpleCommand
{
public:
    // With a null element name the scan starts at the beginning of the text.
    SimpleCommand(const QString &text, const QString &elementName);

    bool isValid() const { return m_valid; }
    QString text() const { return m_text; }
    QString attributes() const { return m_attributes; }

    QString attribute(const QString &name) const;
    QString parameter(const QString &name) const;

private:
    bool m_valid = false;
    QString m_text;
    QString m_attributes;
};
