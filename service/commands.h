#pragma once

#include <QMap>
#include <QString>

// The bridge's commands. Each returns the JSON body of its reply.
QString handleCheckClient();
QString handleTest();
QString handleGetPin();
QString handleAddPin(const QMap<QString, QString> &query);
QString handleRemovePin(const QMap<QString, QString> &query);
// As above, with each parameter of the query given or null when the query has none.
QString handleAddPin(const QString *pin, const QString *uuid);
QString handleRemovePin(const QString *sessionId, const QString *pin);
