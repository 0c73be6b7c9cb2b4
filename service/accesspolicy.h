#pragma once

#include <QByteArray>
#include <QString>
#include <QVarLengthArray>
#include <QVector>

// Who may call the bridge, decided from a request's method and headers before any command runs.
//
// Always: a request whose Host, or target in absolute form, names anything but the loopback
// address is refused, so that a page whose DNS name was rebound to 127.0.0.1 cannot reach the
// bridge by its own name. With a list of
// allowed sites: only a request whose Origin, or else Referer, names one of them is served, and
// its reply names that origin in place of "*". Without a list: every site.
class AccessPolicy
{
public:
    // Entries in the list; a longer list counts as malformed.
    static constexpr int MaxAllowedOrigins = 1000;
    static const char SettingsFileName[];
    static const char SettingsGroup[];
    static const char SettingsKeyName[];

    // The values of one header, one per header line; mostly one or none, so held in place.
    using HeaderValues = QVarLengthArray<QByteArray, 1>;

    // The parts of a request the decision reads: its method and the values of each header by
    // name, one per header line.
    struct Request
    {
        QString method;
        QByteArray target; // as sent: "/?type=test", or in absolute form "http://host/?..."
        HeaderValues hosts;
        HeaderValues origins;
        HeaderValues referers;
        HeaderValues preflightMethods;   // Access-Control-Request-Method
        HeaderValues privateNetworkAsks; // Access-Control-Request-Private-Network
    };

    enum class Action
    {
        Refuse,          // status 403, no body, no command
        AnswerPreflight, // status 204 with the header lines, no command
        Serve            // the command runs; non-empty header lines replace the "*" line
    };

    struct Decision
    {
        Action action = Action::Refuse;
        QByteArray headerLines; // each ended by CR LF
    };

    // Every site.
    AccessPolicy() = default;

    // A list of origins separated by blanks; empty: every site. A malformed entry (named in
    // `badEntry`), a wildcard on a public suffix ("https://*.co.uk", said in `problem`) or too
    // many entries make a policy that refuses every site.
    static AccessPolicy fromList(const QString &list, QString *badEntry = nullptr,
                                 QString *problem = nullptr);
    // The list of the settings file in `configDir`; every site when there is no file. A file
    // that is there but does not give the list plainly (not a small regular UTF-8 file, another
    // group or key, the key twice or not at all) or a malformed list is logged in one line and
    // refuses every site.
    static AccessPolicy fromConfigDir(const QString &configDir);

    bool servesEverySite() const { return !restricted_; }
    Decision decide(const Request &request) const;

    // Whether a Host value names the loopback address: 127.0.0.1, localhost or [::1], in any
    // letter case, with or without a port.
    static bool isLoopbackHost(const QByteArray &host);
    // Whether a request target names no host ("/?type=test") or the loopback address
    // ("http://127.0.0.1:27352/?type=test"). A target in absolute form names its host in place of
    // the Host header, so a foreign one is refused as a foreign Host is.
    static bool isLoopbackTarget(const QByteArray &target);

private:
    // An origin, or a list entry that stands for the subdomains of a host. Written as a browser
    // writes an origin: "scheme://host[:port]" in lower case, without the scheme's default port.
    struct Site
    {
        QByteArray scheme;
        QByteArray host; // for subdomains, the part after "*."
        int port = 0;
        bool subdomains = false;

        QByteArray toOrigin() const;
    };
    enum class Form
    {
        Origin,   // scheme and authority only
        Url,      // a path, query or fragment may follow
        ListEntry // as Origin, and "*." may open the host
    };

    // The list a settings file gives; false with a reason when it is not plainly given.
    static bool readSettings(const QByteArray &content, QString *list, QString *reason);
    static bool parseSite(const QByteArray &text, Form form, Site *site);
    // The origin a request names: its Origin, or else its Referer; false when it names none.
    static bool requestSite(const Request &request, Site *site);
    bool allows(const Site &origin) const;

    bool restricted_ = false;
    QVector<Site> sites_;
};
