#pragma once

#include "historyrecords.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Calls and outages as CSV for spreadsheet programs: UTF-8 with a byte order mark (so that they
// read the Chinese texts), fields quoted as RFC 4180 says, lines ended by CR LF. A text cell that
// starts like a formula (= + - @, or a tab or CR) is prefixed with an apostrophe so that no
// program runs it.
class CsvExport
{
public:
    static QByteArray Header();
    static QByteArray CallRow(const CallRecord &call);
    static QByteArray OutageRow(const OutageRecord &outage);

    static QString Cell(const QString &text);
    static QByteArray Row(const QStringList &cells);
};
