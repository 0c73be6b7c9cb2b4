#include "commands.h"

#include "clientregistration.h"
#include "pinstore.h"

#include <QFileInfo>

namespace {

// Literals rather than shared globals: handler threads then share no reference counts.
QString resultBody(bool ok)
{
    return ok ? QStringLiteral("{\"result\":true}") : QStringLiteral("{\"result\":false}");
}

// The value of `key` in the query, or null.
const QString *valueOf(const QMap<QString, QString> &query, const QString &key)
{
    const auto it = query.constFind(key);
    return it == query.cend() ? nullptr : &it.value();
}

} // namespace

QString handleCheckClient()
{
    // The program path stands between the first two double quotes of the registered command (or
    // after the only one); anything after it (the arguments) is not looked at.
    const QString command = DesktopEnv::clientOpenCommand();
    const int open = command.indexOf(QLatin1Char('"'));
    if (open < 0)
        return resultBody(false);
    int close = command.indexOf(QLatin1Char('"'), open + 1);
    if (close < 0)
        close = command.size();
    return resultBody(QFileInfo::exists(command.mid(open + 1, close - open - 1)));
}

QString handleTest()
{
    return resultBody(true);
}

QString handleGetPin()
{
    static constexpr char Head[] = "{\"pin\":[\"";
    static constexpr char Tail[] = "\"]}";
    const QString pins = PinStore::instance().pins();
    // One allocation: a full store's pins are 1.5 MB.
    QString body;
    body.reserve(int(sizeof(Head)) + pins.size() + int(sizeof(Tail)));
    body.append(QLatin1String(Head)).append(pins).append(QLatin1String(Tail));
    return body;
}

QString handleAddPin(const QMap<QString, QString> &query)
{
    return handleAddPin(valueOf(query, QStringLiteral("pin")),
                        valueOf(query, QStringLiteral("uuid")));
}

QString handleRemovePin(const QMap<QString, QString> &query)
{
    return handleRemovePin(valueOf(query, QStringLiteral("sessionId")),
                           valueOf(query, QStringLiteral("pin")));
}

QString handleAddPin(const QString *pin, const QString *uuid)
{
    if (!pin || !uuid)
        return resultBody(false);
    return resultBody(PinStore::instance().addPin(*pin, *uuid));
}

QString handleRemovePin(const QString *sessionId, const QString *pin)
{
    if (!sessionId || !pin)
        return resultBody(false);
    return resultBody(PinStore::instance().removePin(*sessionId, *pin));
}
