// Who may call the bridge: the pure decision, the list's forms and the settings file.
#include "accesspolicy.h"
#include "messagecapture.h"
#include "settingsfile.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Each test slot is paired with a _data slot that Qt Test runs first. The test then runs once for
// each row and reads its columns with QFETCH, so column names and types must agree between the
// two. The class has no fields: every row builds its own policy and no row depends on an earlier
// one.
class tst_AccessPolicy : public QObject
{
    Q_OBJECT

private slots:
    void loopbackHost_data();
    void loopbackHost();
    void loopbackTarget_data();
    void loopbackTarget();
    void malformedList_data();
    void malformedList();
    void settingsFile_data();
    void settingsFile();
};

void tst_AccessPolicy::loopbackHost_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("loopback");

    QTest::newRow("ipv4") << QByteArray("127.0.0.1") << true;
    QTest::newRow("ipv4-port") << QByteArray("127.0.0.1:27352") << true;
    QTest::newRow("name") << QByteArray("localhost") << true;
    // Host names ignore letter case, so a client that sends LocalHost must get the same answer as
    // one that sends localhost.
    QTest::newRow("name-any-case-port") << QByteArray("LocalHost:9707") << true;
    QTest::newRow("ipv6") << QByteArray("[::1]") << true;
    QTest::newRow("ipv6-port") << QByteArray("[::1]:12531") << true;
    QTest::newRow("other-name") << QByteArray("evil.example") << false;
    // The comparison has to cover the whole host. A test on the first characters alone would
    // accept 127.0.0.1.evil.com, a name its owner can point anywhere.
    QTest::newRow("loopback-as-prefix") << QByteArray("127.0.0.1.evil.com") << false;
    QTest::newRow("name-as-prefix") << QByteArray("localhost.evil.com:80") << false;
    // In a URL, the text before @ is user information and the host follows it. Neither order is
    // accepted here, even where the part after @ is the loopback address.
    QTest::newRow("userinfo-before") << QByteArray("evil.com@127.0.0.1") << false;
    QTest::newRow("userinfo-after") << QByteArray("127.0.0.1@evil.com") << false;
    QTest::newRow("other-loopback-address") << QByteArray("127.0.0.2") << false;
    QTest::newRow("any-address") << QByteArray("0.0.0.0") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    // Once a colon is there, digits have to follow it and nothing else, with 65535 as the highest
    // value; 65536 no longer fits in 16 bits.
    QTest::newRow("port-empty") << QByteArray("localhost:") << false;
    QTest::newRow("port-not-digits") << QByteArray("localhost:80x") << false;
    QTest::newRow("port-too-large") << QByteArray("127.0.0.1:65536") << false;
    QTest::newRow("two-ports") << QByteArray("127.0.0.1:80:80") << false;
    // With a trailing dot the name is the fully qualified spelling of localhost. It is not
    // normalised, so it does not match.
    QTest::newRow("trailing-dot") << QByteArray("localhost.") << false;
    // Without brackets the colons of an IPv6 address cannot be told from the one before a port, so
    // only the bracketed form counts.
    QTest::newRow("ipv6-unbracketed") << QByteArray("::1") << false;
}

void tst_AccessPolicy::loopbackHost()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, loopback);
    QCOMPARE(AccessPolicy::isLoopbackHost(host), loopback);
}

// A target that starts with a slash, or is a lone asterisk, names no host and therefore passes.
// One in absolute form passes only with the http scheme and a loopback host.
void tst_AccessPolicy::loopbackTarget_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("loopback");

    QTest::newRow("origin-form") << QByteArray("/?type=test") << true;
    // The leading slash makes everything after it a path, so the address inside it names no host.
    QTest::newRow("origin-form-with-scheme-inside") << QByteArray("/http://evil.example/") << true;
    QTest::newRow("asterisk") << QByteArray("*") << true;
    QTest::newRow("absolute") << QByteArray("http://127.0.0.1/?type=test") << true;
    QTest::newRow("absolute-port-no-path") << QByteArray("http://localhost:27352") << true;
    // The authority may end at a question mark as well as at a slash, and the scheme is matched in
    // any letter case. Here the host is [::1] and the port 9707.
    QTest::newRow("absolute-ipv6-query") << QByteArray("HTTP://[::1]:9707?type=test") << true;
    QTest::newRow("absolute-other-host") << QByteArray("http://evil.example/?type=addPin") << false;
    QTest::newRow("absolute-other-scheme") << QByteArray("https://evil.example/") << false;
    QTest::newRow("absolute-userinfo") << QByteArray("http://127.0.0.1@evil.example/") << false;
    QTest::newRow("absolute-loopback-as-prefix")
        << QByteArray("http://127.0.0.1.evil.example/") << false;
    // The authority ends at the # sign, which leaves evil.example as the host. Looking for the
    // last @ in the whole target would wrongly find 127.0.0.1.
    QTest::newRow("absolute-fragment-trick")
        << QByteArray("http://evil.example#@127.0.0.1/") << false;
    QTest::newRow("absolute-empty-host") << QByteArray("http:///?type=test") << false;
    QTest::newRow("scheme-without-authority") << QByteArray("http:evil.example/") << false;
}

// Checks the predicate alone and then through decide(). The default policy has no list and the
// request has no Origin, so the target is the one thing that can turn Serve into Refuse.
void tst_AccessPolicy::loopbackTarget()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, loopback);
    QCOMPARE(AccessPolicy::isLoopbackTarget(target), loopback);
    // The decision refuses a foreign target even with a loopback Host.
    AccessPolicy::Request request;
    request.method = QStringLiteral("GET");
    request.target = target;
    request.hosts = {"127.0.0.1"};
    QCOMPARE(AccessPolicy().decide(request).action,
             loopback ? AccessPolicy::Action::Serve : AccessPolicy::Action::Refuse);
}

// badEntry holds the exact text that fromList() should report. Null marks a good list, and
// malformedList() branches on that.
void tst_AccessPolicy::malformedList_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("badEntry"); // null: a good list

    // Any run of blanks or tabs separates entries, also at either end of the list. The four
    // entries cover a plain name, a wildcard, a port, and an IPv6 address with a port.
    QTest::newRow("good-forms") << QStringLiteral(
                                       " https://shop.example.com\thttps://*.example.com  "
                                       "http://127.0.0.1:8080 http://[::1]:80 ")
                                << QString();
    // The first entry is good and the second is not, so the report has to name the offending entry
    // rather than the first one or the whole list.
    QTest::newRow("no-scheme") << "https://a.example shop.example.com"
                               << "shop.example.com";
    QTest::newRow("other-scheme") << "ftp://files.example"
                                  << "ftp://files.example";
    // An entry is an origin: scheme, host and optional port. Even a lone slash at the end is a
    // path and spoils it.
    QTest::newRow("path") << "https://shop.example.com/"
                          << "https://shop.example.com/";
    QTest::newRow("query") << "https://shop.example.com?x"
                           << "https://shop.example.com?x";
    QTest::newRow("userinfo") << "https://user@shop.example.com"
                              << "https://user@shop.example.com";
    QTest::newRow("wildcard-alone") << "https://*"
                                    << "https://*";
    // A wildcard may stand only as the whole first label, with a name after it.
    QTest::newRow("wildcard-inside") << "https://shop.*.com"
                                     << "https://shop.*.com";
    QTest::newRow("port-empty") << "http://127.0.0.1:"
                                << "http://127.0.0.1:";
    QTest::newRow("port-zero") << "http://127.0.0.1:0"
                               << "http://127.0.0.1:0";
    QTest::newRow("empty-label") << "https://shop..example.com"
                                 << "https://shop..example.com";
    // A comma does not separate entries, so the two addresses are read as one entry and reported
    // as one.
    QTest::newRow("comma-separated") << "https://a.example,https://b.example"
                                     << "https://a.example,https://b.example";
    // A wildcard on a public suffix stands for every stranger's site under it.
    QTest::newRow("wildcard-top-level") << "https://a.example https://*.com"
                                        << "https://*.com";
    // Counting labels is not enough to judge a wildcard: *.example.com is accepted above, while
    // *.co.uk has just as many dots and is refused, because co.uk is itself a public suffix.
    QTest::newRow("wildcard-second-level") << "https://*.co.uk"
                                           << "https://*.co.uk";
    QTest::newRow("wildcard-hosting-suffix") << "https://*.github.io"
                                             << "https://*.github.io";
    // A top-level name that is on no public list is treated like a public suffix, so *.lan is
    // refused while *.shop.lan in the next row is accepted.
    QTest::newRow("wildcard-unknown-top-level") << "http://*.lan"
                                                << "http://*.lan";
    // One label of its own below the suffix is what a wildcard needs: shop under co.uk, team under
    // github.io, shop under lan.
    QTest::newRow("wildcards-under-public-suffixes")
        << QStringLiteral("https://*.shop.co.uk https://*.team.github.io http://*.shop.lan")
        << QString();
    // Host names have to be written in ASCII. The report must still give the entry back unchanged,
    // with its non-ASCII letters.
    QTest::newRow("non-ascii-host")
        << QStringLiteral("https://商店.example") << QStringLiteral("https://商店.example");
}

// fromList() returns the policy and writes the first bad entry through the pointer. For good and
// malformed lists alike the policy must not serve every site, or a typing error would open the
// bridge to all.
void tst_AccessPolicy::malformedList()
{
    QFETCH(QString, list);
    QFETCH(QString, badEntry);

    QString named;
    const AccessPolicy policy = AccessPolicy::fromList(list, &named);
    QCOMPARE(named, badEntry);
    QVERIFY(!policy.servesEverySite());
    // Good lists are done here, since the refusal below is expected only of malformed ones.
    if (badEntry.isNull())
        return;
    // A malformed list refuses even the sites it names correctly.
    AccessPolicy::Request request;
    request.method = QStringLiteral("GET");
    // In the rows "no-scheme" and "wildcard-top-level" this origin is itself a correct entry of
    // the list, so there the refusal can come only from the bad entry beside it.
    request.origins = {"https://a.example"};
    QCOMPARE(policy.decide(request).action, AccessPolicy::Action::Refuse);
}

namespace {

// What stands at the settings file's path.
enum class Entry
{
    // Nothing is created. This differs from DanglingLink, where the path exists as a link and the
    // policy has to refuse.
    None,
    File,         // with the row's content
    LinkToFile,   // a symbolic link to a file with the row's content
    DanglingLink, // a symbolic link to nothing
    // Reading /dev/zero never reaches an end, so a loader that reads first and checks later would
    // not return.
    LinkToZero,   // a symbolic link to /dev/zero
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a
    // loader that does not guard against that would hang the test.
    Fifo,
    Folder
};

// Encodes text as little-endian UTF-16 after the byte order mark FF FE. Each code unit gives two
// bytes, low byte first: "[" (U+005B) becomes 5B 00. The mark takes exactly two bytes, so a caller
// can drop it with mid(2).
QByteArray utf16WithMark(const QString &text)
{
    QByteArray bytes("\xFF\xFE");
    for (const QChar c : text) {
        bytes += char(c.unicode() & 0xFF);
        bytes += char(c.unicode() >> 8);
    }
    return bytes;
}

} // namespace

// Lets Entry be stored as a test column and fetched by QFETCH. The macro has to stand at global
// scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Entry)

void tst_AccessPolicy::settingsFile_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("everySite");
    QTest::addColumn<QString>("logged"); // a piece of the one line logged; empty: none

    const QByteArray good("[Bridge]\nAllowedOrigins=https://a.example\n");
    // This row and the next are the two that serve every site: no file at all, or a key that is
    // plainly there with an empty value.
    QTest::newRow("no-file") << Entry::None << QByteArray() << true << QString();
    QTest::newRow("empty-value") << Entry::File << QByteArray("[Bridge]\nAllowedOrigins=\n") << true
                                 << QString();
    QTest::newRow("list") << Entry::File << good << false << QString();
    QTest::newRow("quoted-list")
        << Entry::File
        << QByteArray("[Bridge]\nAllowedOrigins=\"https://a.example https://b.example\"\n") << false
        << QString();
    // Combines what editors leave behind: a UTF-8 mark, both comment signs, CR LF line ends, and
    // blanks around the group and the equals sign. None of it may change the list or cause a log
    // line.
    QTest::newRow("mark-comments-crlf-blanks")
        << Entry::File
        << QByteArray("\xEF\xBB\xBF; sites\r\n\r\n# more\r\n [Bridge] \r\n"
                      "AllowedOrigins = https://a.example\r\n")
        << false << QString();
    // Pads the good file with a comment line to exactly the limit. The good text has 42 bytes and
    // the semicolon makes 43; with a limit of 65536, 65492 filler bytes and the line end fill the
    // rest.
    QByteArray atLimit = good + ';';
    atLimit += QByteArray(int(SettingsFile::MaxBytes) - atLimit.size() - 1, 'x') + '\n';
    QTest::newRow("at-size-limit") << Entry::File << atLimit << false << QString();
    QTest::newRow("link-to-file") << Entry::LinkToFile << good << false << QString();
    QTest::newRow("malformed-entry")
        << Entry::File << QByteArray("[Bridge]\nAllowedOrigins=https://a.example a.example\n")
        << false << QStringLiteral("malformed entry \"a.example\"");
    // The entry is well formed as text, so the log has to give the real reason and name the
    // suffix, not just call it malformed.
    QTest::newRow("wildcard-public-suffix")
        << Entry::File << QByteArray("[Bridge]\nAllowedOrigins=https://*.co.uk\n") << false
        << QStringLiteral("\"https://*.co.uk\", which stands for every site under the public "
                          "suffix co.uk;");
    // The blank splits the value and the comma stays with the first entry, so the log quotes it
    // with the comma attached.
    QTest::newRow("unquoted-commas")
        << Entry::File
        << QByteArray("[Bridge]\nAllowedOrigins=https://a.example, https://b.example\n") << false
        << QStringLiteral("malformed entry \"https://a.example,\"");

    // A file that is there but does not give the list plainly refuses every site.
    QTest::newRow("empty-file") << Entry::File << QByteArray("") << false
                                << QStringLiteral("has no AllowedOrigins in [Bridge]");
    QTest::newRow("no-key") << Entry::File << QByteArray("[Bridge]\nOther=1\n") << false
                            << QStringLiteral("unknown key \"Other\"");
    QTest::newRow("no-group") << Entry::File << QByteArray("AllowedOrigins=https://a.example\n")
                              << false << QStringLiteral("outside a group");
    QTest::newRow("other-group") << Entry::File
                                 << QByteArray("[General]\nAllowedOrigins=https://a.example\n")
                                 << false << QStringLiteral("unknown group [General]");
    // The list before the second group is good, yet a group the bridge does not know spoils the
    // whole file.
    QTest::newRow("other-group-after") << Entry::File << good + "[Extra]\nAllowedOrigins=\n"
                                       << false << QStringLiteral("unknown group [Extra]");
    // Group and key names are compared with their letter case, as this row and the next show.
    QTest::newRow("group-lower-case")
        << Entry::File << QByteArray("[bridge]\nAllowedOrigins=https://a.example\n") << false
        << QStringLiteral("unknown group [bridge]");
    QTest::newRow("key-lower-case")
        << Entry::File << QByteArray("[Bridge]\nallowedorigins=https://a.example\n") << false
        << QStringLiteral("unknown key \"allowedorigins\"");
    QTest::newRow("key-typo") << Entry::File
                              << QByteArray("[Bridge]\nAllowedOrigin=https://a.example\n") << false
                              << QStringLiteral("unknown key \"AllowedOrigin\"");
    QTest::newRow("array-form") << Entry::File
                                << QByteArray("[Bridge]\nAllowedOrigins[]=https://a.example\n")
                                << false << QStringLiteral("unknown key \"AllowedOrigins[]\"");
    // If the last value won, the empty one would replace the list and serve every site. A repeated
    // key is therefore refused, whatever its values.
    QTest::newRow("empty-later-duplicate") << Entry::File << good + "AllowedOrigins=\n"
                                           << false << QStringLiteral("more than once");
    QTest::newRow("neither-group-nor-key")
        << Entry::File << QByteArray("[Bridge]\nAllowedOrigins https://a.example\n") << false
        << QStringLiteral("line 2 is neither");
    QTest::newRow("utf-16-with-mark") << Entry::File << utf16WithMark(QString::fromLatin1(good))
                                      << false << QStringLiteral("is not UTF-8 text");
    // Without the mark every byte is below 0x80 and would pass as UTF-8, with a NUL after each
    // letter. A check for invalid sequences alone would miss this file.
    QTest::newRow("utf-16-without-mark")
        << Entry::File << utf16WithMark(QString::fromLatin1(good)).mid(2) << false
        << QStringLiteral("is not UTF-8 text");
    // In UTF-8, 0xE9 opens a sequence of three bytes, and the dot that follows cannot continue it.
    QTest::newRow("latin-1") << Entry::File
                             << QByteArray("[Bridge]\nAllowedOrigins=https://caf\xE9.example\n")
                             << false << QStringLiteral("is not UTF-8 text");
    // One byte more than the row "at-size-limit", so the pair pins the limit exactly.
    QTest::newRow("past-size-limit") << Entry::File << atLimit + '\n'
                                     << false << QStringLiteral("is larger than 65536 bytes");
    QTest::newRow("dangling-link")
        << Entry::DanglingLink << QByteArray() << false << QStringLiteral("cannot be opened");
    QTest::newRow("link-to-dev-zero")
        << Entry::LinkToZero << QByteArray() << false << QStringLiteral("is not a regular file");
    QTest::newRow("fifo") << Entry::Fifo << QByteArray() << false
                          << QStringLiteral("is not a regular file");
    QTest::newRow("folder") << Entry::Folder << QByteArray() << false
                            << QStringLiteral("is not a regular file");
}

// Puts the row's entry at the settings path, loads the policy from the folder, and checks both the
// policy and what was logged.
void tst_AccessPolicy::settingsFile()
{
    QFETCH(Entry, entry);
    QFETCH(QByteArray, content);
    QFETCH(bool, everySite);
    QFETCH(QString, logged);

    // A new folder for each row, removed with its content at the end, so no link or FIFO is left
    // for the next row.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(AccessPolicy::SettingsFileName));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.ini"));
    if (entry == Entry::File || entry == Entry::LinkToFile) {
        // The file object goes out of scope with this block, which flushes and closes it before
        // the policy reads the content.
        QFile file(entry == Entry::File ? path : elsewhere);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
    switch (entry) {
    case Entry::LinkToFile:
    // For a dangling link nothing was written to elsewhere.ini, so the same call leaves a link
    // without a target.
    case Entry::DanglingLink:
        QVERIFY(QFile::link(elsewhere, path));
        break;
    case Entry::LinkToZero:
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        break;
    case Entry::Fifo:
        // mkfifo() is a system call wrapper and takes the path in the file system's own encoding.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case Entry::Folder:
        QVERIFY(QDir(dir.path()).mkdir(QLatin1String(AccessPolicy::SettingsFileName)));
        break;
    default:
        break;
    }

    // Has to exist before the policy is loaded, or the line logged during loading would be missed.
    MessageCapture capture;
    const AccessPolicy policy = AccessPolicy::fromConfigDir(dir.path());
    QCOMPARE(policy.servesEverySite(), everySite);
    const QStringList lines = capture.lines();
    if (logged.isEmpty()) {
        QCOMPARE(lines, QStringList());
        if (!everySite) {
            AccessPolicy::Request request;
            request.method = QStringLiteral("GET");
            request.origins = {"https://a.example"};
            QCOMPARE(policy.decide(request).action, AccessPolicy::Action::Serve);
        }
    } else {
        // One fault gives one line, and the line names the file, so that whoever reads the log
        // knows what to correct.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(logged), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(path), qPrintable(lines.first()));
    }
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_AccessPolicy)
#include "tst_accesspolicy.moc"
