#pragma once

#include "historyrecords.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Calls and outages as CSV for spreadsheet programs: UTF-8 with a byte order mark (so that they
// read the Chinese texts), every text field quoted as RFC 4180 says, lines ended by CR LF. Every
// piece of a text that starts like a formula (= + - @, or a tab or CR), at its start or after a
// ';', a tab or a ',', is prefixed with an apostrophe so that no program runs it, however it splits
// the line.
class CsvExport
{
public:
    static QByteArray Header();
    static QByteArray CallRow(const CallRecord &call);
    static QByteArray OutageRow(const OutageRecord &outage);

    static QString Cell(const QString &text);
    static QByteArray Row(const QStringList &cells);
};
