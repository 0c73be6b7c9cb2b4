/*
 * Decides whether a request may reach the bridge, and with which CORS header lines its reply goes
 * out. fromConfigDir reads the settings file, readSettings extracts the list from it and fromList
 * turns that into sites; a failure on this way yields a restricted policy without sites, which
 * refuses everyone. For a request, decide first checks that Host and target name the loopback
 * address, then lets requestSite and allows match the caller against the sites, and last tells a
 * preflight from a call to serve. List entries, Origin and Referer values all go through
 * parseSite, so both sides of a comparison have the same lower-case form.
 */
#include "accesspolicy.h"

#include "publicsuffix.h"
#include "settingsfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextCodec>

#include <algorithm>

namespace {

constexpr int HttpDefaultPort = 80;
constexpr int HttpsDefaultPort = 443;
constexpr int MaxPort = 65535;
// Bounds the loop in parsePort to 99999 at most, so the int cannot overflow.
constexpr int MaxPortDigits = 5;
constexpr char Utf8ByteOrderMark[] = "\xEF\xBB\xBF";
constexpr int Utf8Mib = 106;
// Of a name or entry from the settings file, the log shows this many characters.
constexpr int MaxShownChars = 80;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

// Empty, or ":" and a port number; -1 for anything else, 0 for empty.
int parsePort(const char *text, int size)
{
    if (size == 0)
        return 0;
    // A lone ":" is refused, and so are more than five digits, even where leading zeros make up
    // the length.
    if (text[0] != ':' || size < 2 || size > 1 + MaxPortDigits)
        return -1;
    int port = 0;
    for (int i = 1; i < size; ++i) {
        if (!isDigit(text[i]))
            return -1;
        port = port * 10 + (text[i] - '0');
    }
    // ":0" gives -1, which leaves 0 free to mean that no port was given.
    return port >= 1 && port <= MaxPort ? port : -1;
}

int parsePort(const QByteArray &text)
{
    return parsePort(text.constData(), text.size());
}

// A host and optional port naming the loopback address, in any letter case. In place, without
// copies: every request's Host header comes through here.
bool isLoopbackAuthority(const char *host, int size)
{
    for (const char *name : {"127.0.0.1", "localhost", "[::1]"}) {
        const int length = int(qstrlen(name));
        // What follows the name must be nothing or a port, so "localhost:8080" matches while
        // "localhost.example.com" does not: its rest ".example.com" is no port.
        if (size >= length && qstrnicmp(host, name, uint(length)) == 0 &&
            parsePort(host + length, size - length) >= 0)
            return true;
    }
    return false;
}

// A DNS name or an IPv4 address, in lower case: labels of letters, digits, '-' and '_'.
bool isHostName(const QByteArray &host)
{
    if (host.isEmpty())
        return false;
    // True at the start and after each dot, so a leading dot, two dots in a row and a trailing dot
    // are all refused.
    bool labelEmpty = true;
    for (const char c : host) {
        if (c == '.') {
            if (labelEmpty)
                return false;
            labelEmpty = true;
        } else if (isDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_') {
            labelEmpty = false;
        } else {
            return false;
        }
    }
    return !labelEmpty;
}

// "[...]" with hex digits, ':' and '.' inside.
bool isIpv6Literal(const QByteArray &host)
{
    // The shortest literal that passes is "[::]" with four characters. Only the character set is
    // checked, not the grouping, and upper-case hex digits fail, so the caller lowers the text
    // first.
    if (host.size() < 4 || !host.startsWith('[') || !host.endsWith(']'))
        return false;
    for (int i = 1; i < host.size() - 1; ++i) {
        const char c = host.at(i);
        if (!isHexDigit(c) && c != ':' && c != '.')
            return false;
    }
    return true;
}

QString shown(const QString &text)
{
    return text.size() > MaxShownChars ? text.left(MaxShownChars) + QStringLiteral("...") : text;
}

bool isTrue(const QByteArray &value)
{
    return value.compare("true", Qt::CaseInsensitive) == 0;
}

} // namespace

const char AccessPolicy::SettingsFileName[] = "OrlemCoreService.ini";
const char AccessPolicy::SettingsGroup[] = "Bridge";
const char AccessPolicy::SettingsKeyName[] = "AllowedOrigins";

QByteArray AccessPolicy::Site::toOrigin() const
{
    const int defaultPort = scheme == "https" ? HttpsDefaultPort : HttpDefaultPort;
    QByteArray origin = scheme + "://" + (subdomains ? "*." : "") + host;
    if (port != defaultPort)
        origin += ':' + QByteArray::number(port);
    return origin;
}

// Splits the text into scheme, host and port, with the form deciding what else may appear. On
// false, site may be partly filled and must not be used.
bool AccessPolicy::parseSite(const QByteArray &text, Form form, Site *site)
{
    const QByteArray lower = text.toLower();
    const int schemeEnd = lower.indexOf("://");
    if (schemeEnd < 0)
        return false;
    site->scheme = lower.left(schemeEnd);
    int defaultPort = 0;
    if (site->scheme == "http")
        defaultPort = HttpDefaultPort;
    else if (site->scheme == "https")
        defaultPort = HttpsDefaultPort;
    else
        return false;

    QByteArray authority = lower.mid(schemeEnd + 3);
    for (int i = 0; i < authority.size(); ++i) {
        const char c = authority.at(i);
        if (c == '/' || c == '?' || c == '#' || c == '\\') {
            if (form != Form::Url)
                return false;
            // Cut before the '@' check below, so an '@' in the path or query of a Referer does no
            // harm.
            authority.truncate(i);
            break;
        }
    }
    // User information has no place in an origin, and "a@b" names b.
    if (authority.contains('@'))
        return false;

    int hostEnd = 0;
    if (authority.startsWith('[')) {
        // A bracketed host has colons of its own, so the port is looked for after ']'. A missing
        // bracket gives -1 + 1 = 0 and is refused.
        hostEnd = authority.indexOf(']') + 1;
        if (hostEnd <= 0)
            return false;
    } else {
        hostEnd = authority.indexOf(':');
        if (hostEnd < 0)
            hostEnd = authority.size();
    }
    site->host = authority.left(hostEnd);
    const int port = parsePort(authority.mid(hostEnd));
    if (port < 0)
        return false;
    site->port = port == 0 ? defaultPort : port;

    // Only a list entry may hold a wildcard. In an Origin or Referer the "*." stays in the host,
    // and isHostName refuses the '*'.
    site->subdomains = form == Form::ListEntry && site->host.startsWith("*.");
    if (site->subdomains)
        site->host.remove(0, 2);
    // A wildcard needs a DNS-style name after it; "*." before an IPv6 literal is refused.
    return isHostName(site->host) || (!site->subdomains && isIpv6Literal(site->host));
}

bool AccessPolicy::isLoopbackHost(const QByteArray &host)
{
    return isLoopbackAuthority(host.constData(), host.size());
}

bool AccessPolicy::isLoopbackTarget(const QByteArray &target)
{
    // A scheme is a letter and then letters, digits, '+', '-' or '.', ended by ':'.
    const char *data = target.constData();
    const int size = target.size();
    int schemeEnd = 0;
    while (schemeEnd < size) {
        const char c = data[schemeEnd];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (schemeEnd == 0 || (!isDigit(c) && c != '+' && c != '-' && c != '.')))
            break;
        ++schemeEnd;
    }
    if (schemeEnd == 0 || schemeEnd == size || data[schemeEnd] != ':')
        return true; // origin form or asterisk form: the Host header names the host
    // Skips ':' and "//". The length test comes first, so the two slashes are read only when the
    // target is long enough to hold them.
    const int authorityStart = schemeEnd + 1 + 2;
    if (authorityStart > size || data[schemeEnd + 1] != '/' || data[schemeEnd + 2] != '/')
        return false;
    int authorityEnd = authorityStart;
    while (authorityEnd < size && data[authorityEnd] != '/' && data[authorityEnd] != '?' &&
           data[authorityEnd] != '#')
        ++authorityEnd;
    return isLoopbackAuthority(data + authorityStart, authorityEnd - authorityStart);
}

AccessPolicy AccessPolicy::fromList(const QString &list, QString *badEntry, QString *problem)
{
    AccessPolicy policy;
    // simplified() turns tabs, line breaks and runs of blanks into single blanks, so a list of
    // nothing but blanks counts as empty.
    const QStringList entries = list.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (entries.isEmpty())
        return policy;
    // Set before the entries are parsed: each early return below then hands back a restricted
    // policy without sites, which refuses every site.
    policy.restricted_ = true;
    if (entries.size() > MaxAllowedOrigins) {
        // Names the first entry beyond the limit; the index exists because the size is greater
        // than it.
        if (badEntry)
            *badEntry = entries.at(MaxAllowedOrigins);
        return policy;
    }
    QVector<Site> sites;
    sites.reserve(entries.size());
    for (const QString &entry : entries) {
        Site site;
        // Non-ASCII host names are written in their xn-- form; anything else is refused.
        const QByteArray bytes = entry.toLatin1();
        // Characters outside Latin-1 do not survive the round trip. Those inside it, such as an
        // accented letter, do, and are refused by the host check in parseSite.
        if (QString::fromLatin1(bytes) != entry || !parseSite(bytes, Form::ListEntry, &site)) {
            if (badEntry)
                *badEntry = entry;
            return policy;
        }
        // "*.com" would let in every site of every stranger under it.
        if (site.subdomains && PublicSuffix::isPublicSuffix(site.host)) {
            if (badEntry)
                *badEntry = entry;
            if (problem) {
                *problem = QStringLiteral("stands for every site under the public suffix %1")
                               .arg(QString::fromLatin1(site.host));
            }
            return policy;
        }
        sites.append(site);
    }
    // Assigned only after every entry has passed, so one bad entry never leaves a policy with part
    // of the list.
    policy.sites_ = sites;
    return policy;
}

AccessPolicy AccessPolicy::fromConfigDir(const QString &configDir)
{
    const QString path = QDir(configDir).filePath(QLatin1String(SettingsFileName));
    QByteArray content;
    QString reason;
    QString list;
    switch (SettingsFile::read(path, &content, &reason)) {
    case SettingsFile::Status::Absent:
        return AccessPolicy();
    case SettingsFile::Status::Read:
        // The break leaves the switch with the list filled. When readSettings fails, its reason is
        // in place and control falls into the refusal below.
        if (readSettings(content, &list, &reason))
            break;
        Q_FALLTHROUGH();
    case SettingsFile::Status::Refused: {
        qWarning().noquote() << "AccessPolicy::fromConfigDir:" << path << reason + QLatin1Char(';')
                             << "every site is refused";
        AccessPolicy refuseAll;
        refuseAll.restricted_ = true;
        return refuseAll;
    }
    }

    QString badEntry;
    QString problem;
    AccessPolicy policy = fromList(list, &badEntry, &problem);
    // Entries are never empty, so a non-null badEntry means fromList refused the list; problem is
    // filled only for a wildcard on a public suffix.
    if (!badEntry.isNull() && problem.isEmpty()) {
        qWarning().noquote() << "AccessPolicy::fromConfigDir: AllowedOrigins of [Bridge] in" << path
                             << "has a malformed entry" << '"' + shown(badEntry) + '"'
                             << "(expected http://host, https://host:port or https://*.domain);"
                             << "every site is refused";
    } else if (!badEntry.isNull()) {
        qWarning().noquote() << "AccessPolicy::fromConfigDir: AllowedOrigins of [Bridge] in" << path
                             << "has the entry" << '"' + badEntry + "\", which" << problem + ';'
                             << "every site is refused";
    }
    return policy;
}

bool AccessPolicy::readSettings(const QByteArray &content, QString *list, QString *reason)
{
    QByteArray bytes = content;
    if (bytes.startsWith(Utf8ByteOrderMark))
        bytes.remove(0, int(qstrlen(Utf8ByteOrderMark)));
    QTextCodec::ConverterState state;
    const QString text =
        QTextCodec::codecForMib(Utf8Mib)->toUnicode(bytes.constData(), bytes.size(), &state);
    // A NUL is valid UTF-8 but no text: UTF-16 without a byte order mark has them.
    if (state.invalidChars != 0 || state.remainingChars != 0 || bytes.contains('\0')) {
        *reason = QStringLiteral("is not UTF-8 text");
        return false;
    }

    // Only what this reader understands, and nothing it would have to guess at: one group, one
    // key, each spelled exactly, given once.
    const QString group = QLatin1String(SettingsGroup);
    const QString key = QLatin1String(SettingsKeyName);
    QString currentGroup;
    bool found = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also removes the '\r' of a CR LF line end.
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // The group header may be repeated, since only the key is limited to one appearance.
            currentGroup = line.mid(1, line.size() - 2).trimmed();
            if (currentGroup != group) {
                *reason = QStringLiteral("has the unknown group [%1] (expected [%2])")
                              .arg(shown(currentGroup), group);
                return false;
            }
            continue;
        }
        // Splits at the first '='; any later one stays in the value.
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            *reason = QStringLiteral("line %1 is neither a group, a key nor a comment").arg(i + 1);
            return false;
        }
        const QString name = line.left(equals).trimmed();
        if (currentGroup.isEmpty()) {
            *reason = QStringLiteral("has the key \"%1\" outside a group (expected %2 in [%3])")
                          .arg(shown(name), key, group);
            return false;
        }
        if (name != key) {
            *reason = QStringLiteral("has the unknown key \"%1\" in [%2] (expected %3)")
                          .arg(shown(name), group, key);
            return false;
        }
        if (found) {
            *reason = QStringLiteral("gives %1 more than once").arg(key);
            return false;
        }
        // An empty value counts as given, and fromList then makes a policy for every site.
        found = true;
        QString value = line.mid(equals + 1).trimmed();
        // Takes off one pair of surrounding quotes. The size test keeps a single '"' from counting
        // as both ends.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
            value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        *list = value;
    }
    if (!found) {
        *reason = QStringLiteral("has no %1 in [%2]").arg(key, group);
        return false;
    }
    return true;
}

bool AccessPolicy::requestSite(const Request &request, Site *site)
{
    // Several values of one header leave it open which counts: none does.
    if (!request.origins.isEmpty())
        return request.origins.size() == 1 &&
               parseSite(request.origins.first(), Form::Origin, site);
    return request.referers.size() == 1 && parseSite(request.referers.first(), Form::Url, site);
}

bool AccessPolicy::allows(const Site &origin) const
{
    for (const Site &site : sites_) {
        if (site.scheme != origin.scheme || site.port != origin.port)
            continue;
        // For "*.example.com" the stored host is "example.com": "a.example.com" ends with
        // ".example.com" and matches, while "example.com" itself and "badexample.com" do not.
        if (site.subdomains
                ? origin.host.size() > site.host.size() + 1 && origin.host.endsWith('.' + site.host)
                : origin.host == site.host)
            return true;
    }
    return false;
}

AccessPolicy::Decision AccessPolicy::decide(const Request &request) const
{
    Decision decision;
    // Applies with or without a list. A request without a Host header passes this part and depends
    // on its target alone. The decision starts as Refuse, so returning it untouched refuses.
    if (request.hosts.size() > 1 ||
        (request.hosts.size() == 1 && !isLoopbackHost(request.hosts.first())) ||
        !isLoopbackTarget(request.target))
        return decision;

    if (restricted_) {
        Site origin;
        if (!requestSite(request, &origin) || !allows(origin))
            return decision;
        // The origin is rebuilt from its parsed parts, so a Referer's path does not get into the
        // header. "Vary: Origin" keeps a cache from giving this reply to another origin.
        decision.headerLines =
            "Access-Control-Allow-Origin: " + origin.toOrigin() + "\r\nVary: Origin\r\n";
    }

    // An OPTIONS request without Access-Control-Request-Method is no preflight and is served like
    // other requests.
    if (request.method == QLatin1String("OPTIONS") && !request.preflightMethods.isEmpty()) {
        // With a list, the line naming the origin is already in place and "*" must not join it.
        if (!restricted_)
            decision.headerLines = "Access-Control-Allow-Origin: *\r\n";
        decision.headerLines += "Access-Control-Allow-Methods: GET\r\n";
        // The permission is added only when asked for; one "true" among several values is enough.
        if (std::any_of(request.privateNetworkAsks.cbegin(), request.privateNetworkAsks.cend(),
                        isTrue))
            decision.headerLines += "Access-Control-Allow-Private-Network: true\r\n";
        decision.action = Action::AnswerPreflight;
        return decision;
    }
    // Without a list headerLines is still empty here, so the reply keeps its "*" line.
    decision.action = Action::Serve;
    return decision;
}
