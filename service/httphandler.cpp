#include "httphandler.h"

#include "bridgeports.h"
#include "activationsocket.h"
#include "commands.h"
#include "configdir.h"
#include "portholder.h"
#include "ratelimitedlog.h"
#include "requestparser.h"
#include "session.h"
#include "tcpservermanage.h"

#include <QDebug>
#include <QHostAddress>

#include <iterator>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

constexpr int ReplyStatus = 200;
constexpr int RefusedStatus = 403;
constexpr int PreflightStatus = 204;

bool isCallbackChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
           u == '$' || u == '.' || u == '[' || u == ']';
}

// Large replies come from the heap and stay there while a burst lasts (see main); glibc keeps the
// pages freed after a burst resident until they are handed back. Once per burst, so a flood
// leaves no lasting footprint.
void releaseFreeMemory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Pages try the first port first: whoever holds it gets their requests.
void warnIfFallback(quint16 preferred, quint16 taken)
{
    // Port 0 leaves the choice to the system: nobody was passed over.
    if (taken == preferred || preferred == 0)
        return;
    const QString holder = PortHolder::describe(preferred);
    qWarning().noquote() << QStringLiteral("The port %1 is held by %2; the bridge listens on %3")
                                .arg(preferred)
                                .arg(holder.isEmpty() ? QStringLiteral("another program") : holder)
                                .arg(taken);
}

// Whether the target has a percent escape or the text "getPin" anywhere, in one plain pass:
// QString::contains with a Latin-1 needle converts it first and costs more than the rest.
bool mayAskGetPin(const QString &target)
{
    static constexpr char Name[] = "getPin";
    constexpr int NameChars = int(sizeof(Name)) - 1;
    const QChar *chars = target.constData();
    const int size = target.size();
    for (int i = 0; i < size; ++i) {
        if (chars[i] == QLatin1Char('%'))
            return true;
        if (chars[i] == QLatin1Char(Name[0]) && size - i >= NameChars) {
            int matched = 1;
            while (matched < NameChars && chars[i + matched] == QLatin1Char(Name[matched]))
                ++matched;
            if (matched == NameChars)
                return true;
        }
    }
    return false;
}

// Only getPin's reply grows with the store (1.5 MB for a full session).
bool asksCostlyReply(const ZemHttpServer::Session &session)
{
    return asksGetPin(session.requestTarget());
}

// The command the query's "type" names; `value(key, &text)` looks up a key of the query and says
// whether it is there.
template <typename Lookup> QString dispatch(const Lookup &value)
{
    QString type;
    value(QLatin1String("type"), &type);
    if (type == QLatin1String("checkClient"))
        return handleCheckClient();
    if (type == QLatin1String("test"))
        return handleTest();
    if (type == QLatin1String("getPin"))
        return handleGetPin();
    if (type == QLatin1String("addPin")) {
        QString pin;
        QString uuid;
        const bool hasPin = value(QLatin1String("pin"), &pin);
        const bool hasUuid = value(QLatin1String("uuid"), &uuid);
        return handleAddPin(hasPin ? &pin : nullptr, hasUuid ? &uuid : nullptr);
    }
    if (type == QLatin1String("removePin")) {
        QString sessionId;
        QString pin;
        const bool hasSessionId = value(QLatin1String("sessionId"), &sessionId);
        const bool hasPin = value(QLatin1String("pin"), &pin);
        return handleRemovePin(hasSessionId ? &sessionId : nullptr, hasPin ? &pin : nullptr);
    }
    return QStringLiteral("{}");
}

} // namespace

HttpHandler::HttpHandler(QObject *parent) : QObject(parent) {}

HttpHandler::~HttpHandler()
{
    delete manage_;
    manage_ = nullptr;
    if (portAnnounced_)
        BridgePorts::withdraw();
}

bool HttpHandler::start()
{
    // A further start closes the old listener first, so the new manage may bind the same port.
    delete manage_;
    manage_ = nullptr;

    manage_ = new ZemHttpServer::TcpServerManage(HttpHandlerThreadCount);
    // Read once per start; the handler threads share it read-only.
    const AccessPolicy policy = AccessPolicy::fromConfigDir(bridgeConfigDir());
    manage_->setHttpAcceptedCallback([policy](const QPointer<ZemHttpServer::Session> &session) {
        httpAccepted(session, policy);
    });
    manage_->setBurstEndedCallback(releaseFreeMemory);
    manage_->setCostlyRequestPredicate(asksCostlyReply);
    // Under systemd the socket unit holds the port; the list below is for runs without it.
    if (const int inherited = ActivationSocket::duplicate(); inherited >= 0) {
        if (!manage_->adopt(inherited))
            return false;
        portAnnounced_ = BridgePorts::announce(manage_->serverPort()) || portAnnounced_;
        return true;
    }
    const std::optional<std::vector<quint16>> ports = BridgePorts::fromEnvironment();
    const std::vector<quint16> list = ports.value_or(std::vector<quint16>());
    for (const quint16 port : list) {
        if (manage_->listen(QHostAddress(QHostAddress::LocalHost), port)) {
            warnIfFallback(list.front(), port);
            portAnnounced_ = BridgePorts::announce(manage_->serverPort()) || portAnnounced_;
            return true;
        }
    }
    return false;
}

quint16 HttpHandler::port() const
{
    return manage_ ? manage_->serverPort() : 0;
}

bool HttpHandler::runOnServerThread(std::function<void()> task)
{
    return manage_ && manage_->runOnServerThread(std::move(task));
}

bool asksGetPin(const QString &target)
{
    // The raw target is looked at first, so that other requests cost the server thread no parse
    // of their query; one with a percent escape is parsed, since the escape may spell the name.
    if (!mayAskGetPin(target))
        return false;
    QString type;
    return ZemHttpServer::RequestParser::queryValue(target, QLatin1String("type"), &type) &&
           type == QLatin1String("getPin");
}

QString safeCallbackName(const QString &callback)
{
    // The reply is loaded as script on the 127.0.0.1 origin; a callback value that could carry
    // markup or code would run there, so only a plain name path passes.
    QString name(callback.size(), Qt::Uninitialized);
    QChar *out = name.data();
    int kept = 0;
    for (const QChar c : callback) {
        if (isCallbackChar(c))
            out[kept++] = c;
    }
    name.truncate(kept);
    return name;
}

QString dispatchRequest(const QMap<QString, QString> &query)
{
    return dispatch([&query](QLatin1String key, QString *value) {
        const auto it = query.constFind(QString(key));
        if (it == query.cend())
            return false;
        *value = it.value();
        return true;
    });
}

void httpAccepted(const QPointer<ZemHttpServer::Session> &session, const AccessPolicy &policy)
{
    using ZemHttpServer::RequestParser;
    if (session.isNull())
        return;

    // Read once; the header lines and the query are then looked up in place, each in one pass.
    AccessPolicy::Request request;
    QString target;
    QByteArray headerBlock;
    session->requestParts(&request.method, &target, &headerBlock);
    request.target = target.toUtf8();
    // Origin and Referer only count under a list of sites, the preflight's headers only for
    // OPTIONS.
    const bool restricted = !policy.servesEverySite();
    const bool preflight = request.method == QLatin1String("OPTIONS");
    const QLatin1String names[] = {QLatin1String("host"), QLatin1String("origin"),
                                   QLatin1String("referer"),
                                   QLatin1String("access-control-request-method"),
                                   QLatin1String("access-control-request-private-network")};
    RequestParser::HeaderValues *const values[] = {
        &request.hosts, restricted ? &request.origins : nullptr,
        restricted ? &request.referers : nullptr, preflight ? &request.preflightMethods : nullptr,
        preflight ? &request.privateNetworkAsks : nullptr};
    RequestParser::headerValues(headerBlock, names, values, int(std::size(names)));

    const AccessPolicy::Decision decision = policy.decide(request);
    switch (decision.action) {
    case AccessPolicy::Action::Refuse:
        session->replyEmpty(RefusedStatus);
        return;
    case AccessPolicy::Action::AnswerPreflight:
        session->replyEmpty(PreflightStatus, decision.headerLines);
        return;
    case AccessPolicy::Action::Serve:
        break;
    }

    const RequestParser::Query query(target);
    const auto queryValue = [&query](QLatin1String key, QString *value) {
        return query.value(key, value);
    };
    QString reply;
    QString callback;
    if (queryValue(QLatin1String("callback"), &callback)) {
        // Concatenation, not a template: nothing in the callback is substituted again.
        const QString name = safeCallbackName(callback);
        const QString body = dispatch(queryValue);
        reply.reserve(name.size() + body.size() + 2);
        reply.append(name).append(QLatin1Char('(')).append(body).append(QLatin1Char(')'));
    } else {
        reply = dispatch(queryValue);
    }

    ZemHttpServer::Session *replyTo = session.data();
    if (!replyTo) {
        // The session ended while the command ran; its effect stays, the reply is dropped.
        if (RateLimitedLog::instance().allow(
                "ZemHttpServer::Session::replyText: current session this is null"))
            qDebug() << "ZemHttpServer::Session::replyText: current session this is null";
        return;
    }
    if (decision.headerLines.isEmpty())
        replyTo->replyText(reply, ReplyStatus);
    else
        replyTo->replyTextWithHeaders(reply, ReplyStatus, decision.headerLines);
}
