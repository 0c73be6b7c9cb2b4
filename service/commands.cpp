#include "commands.h"

#include "clientregistration.h"
#include "pinstore.h"

#include <QFileInfo>
#include <QStringList>

namespace {

// Literals rather than shared globals: handler threads then share no reference counts.
QString resultBody(bool ok)
{
    return ok ? QStringLiteral("{\"result\":true}") : QStringLiteral("{\"result\":false}");
}

} // namespace

QString handleCheckClient()
{
    // The program path stands between the first two double quotes of the registered command;
    // anything after it (the arguments) is not looked at.
    const QStringList pieces = DesktopEnv::clientOpenCommand().split(
        QLatin1Char('"'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const bool installed = pieces.size() >= 2 && QFileInfo::exists(pieces.at(1));
    return QStringLiteral("{\"result\":%1}")
        .arg(installed ? QLatin1String("true") : QLatin1String("false"));
}

QString handleTest()
{
    return resultBody(true);
}

QString handleGetPin()
{
    return QStringLiteral("{\"pin\":[\"%1\"]}").arg(PinStore::instance().pins());
}

QString handleAddPin(const QMap<QString, QString> &query)
{
    const QString pinKey = QStringLiteral("pin");
    const QString uuidKey = QStringLiteral("uuid");
    if (!query.contains(pinKey) || !query.contains(uuidKey))
        return resultBody(false);
    return resultBody(PinStore::instance().addPin(query.value(pinKey), query.value(uuidKey)));
}

QString handleRemovePin(const QMap<QString, QString> &query)
{
    const QString sessionKey = QStringLiteral("sessionId");
    const QString pinKey = QStringLiteral("pin");
    if (!query.contains(sessionKey) || !query.contains(pinKey))
        return resultBody(false);
    return resultBody(PinStore::instance().removePin(query.value(sessionKey), query.value(pinKey)));
}
