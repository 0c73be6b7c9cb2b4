/*
 * Drives the request handlers from end to end, against the process-wide pin store and a desktop
 * configuration built in a temporary folder. The pin tests choose the console session through an
 * atomic number that the store reads through its provider hook. Since the store lives as long as
 * the process, tests stay apart by using different session numbers, not by emptying it. The client
 * check instead wipes and rebuilds its folder for each row.
 */
#include "commands.h"
#include "httphandler.h"
#include "consolesession.h"
#include "pinstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The console session the store sees; each test row files its pins under a fresh one.
std::atomic<quint32> consoleSession{1};

// Splits a query without decoding it, so rows can hold spaces, tabs and "@" literally. The first
// "=" ends the key, and a repeated key keeps its last value.
QMap<QString, QString> parseQuery(const QString &query)
{
    QMap<QString, QString> map;
    for (const QString &piece : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int eq = piece.indexOf(QLatin1Char('='));
        // A piece without a key is dropped, but an empty value stays: "type=" gives a "type" entry
        // with an empty string.
        if (eq > 0)
            map.insert(piece.left(eq), piece.mid(eq + 1));
    }
    return map;
}

// Sorted, because the store lists pins in hash order, which is not fixed. A body that does not
// parse comes back as a single marker entry, so the comparison fails with the body in its message.
QStringList pinsOf(const QString &getPinBody)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(getPinBody.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {QStringLiteral("<invalid JSON: %1>").arg(getPinBody)};
    QStringList pins;
    for (const QJsonValue &v : doc.object().value(QStringLiteral("pin")).toArray())
        pins << v.toString();
    pins.sort();
    return pins;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // On failure this records the error and leaves only this helper; the calling test runs on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

class tst_Commands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scenario_data();
    void scenario();
    void pinsAreFiledPerConsoleSession();
    void escapedPinsParseBack();
    void checkClient_data();
    void checkClient();

private:
    QTemporaryDir xdg_;
    QString appDir_;
};

// Runs before all the tests. The environment is set here so that lookups find the temporary folder
// and not the settings of the user who runs the tests.
void tst_Commands::initTestCase()
{
    PinStore::instance().setSessionProvider([] { return consoleSession.load(); });
    QVERIFY(xdg_.isValid());
    qputenv("XDG_CONFIG_HOME", (xdg_.path() + "/config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", (xdg_.path() + "/etc").toUtf8());
    qputenv("XDG_DATA_HOME", (xdg_.path() + "/data").toUtf8());
    qputenv("XDG_DATA_DIRS", (xdg_.path() + "/share").toUtf8());
    // A desktop named here could bring further, desktop-specific association lists into the
    // lookup.
    qunsetenv("XDG_CURRENT_DESKTOP");
    appDir_ = xdg_.path() + "/data/applications";
}

// Each row is a series of requests and the bodies they must get, run in a console session of its
// own. "{session}" stands for that session's key.
void tst_Commands::scenario_data()
{
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("bodies");

    const QString t = QStringLiteral("{\"result\":true}");
    const QString f = QStringLiteral("{\"result\":false}");

    QTest::newRow("test") << QStringList{"type=test"} << QStringList{t};
    // An empty store gives an empty text, and between the quotes of the body that reads as one
    // empty string, not as an empty array.
    QTest::newRow("empty-store-lists-one-empty-string")
        << QStringList{"type=getPin"} << QStringList{"{\"pin\":[\"\"]}"};
    QTest::newRow("add-then-list") << QStringList{"type=addPin&pin=a&uuid=1", "type=getPin"}
                                   << QStringList{t, "{\"pin\":[\"a\"]}"};
    // Adding trims, removing does not: " a1 " is stored as "a1", so the padded removal misses and
    // the exact one succeeds.
    QTest::newRow("padded-values-are-trimmed")
        << QStringList{"type=addPin&pin=  a1 \t&uuid= u ", "type=getPin",
                       "type=removePin&sessionId={session}&pin= a1 ",
                       "type=removePin&sessionId={session}&pin=a1", "type=getPin"}
        << QStringList{t, "{\"pin\":[\"a1\"]}", f, t, "{\"pin\":[\"\"]}"};
    QTest::newRow("same-entry-twice-listed-once")
        << QStringList{"type=addPin&pin=p&uuid=u", "type=addPin&pin=p&uuid=u", "type=getPin"}
        << QStringList{t, t, "{\"pin\":[\"p\"]}"};
    // Each uuid makes its own entry. The two removals take one entry each and the third finds
    // none.
    QTest::newRow("one-pin-two-uuids")
        << QStringList{"type=addPin&pin=p&uuid=u1",
                       "type=addPin&pin=p&uuid=u2",
                       "type=getPin",
                       "type=removePin&sessionId={session}&pin=p",
                       "type=getPin",
                       "type=removePin&sessionId={session}&pin=p",
                       "type=removePin&sessionId={session}&pin=p",
                       "type=getPin"}
        << QStringList{t, t, "{\"pin\":[\"p\",\"p\"]}", t, "{\"pin\":[\"p\"]}",
                       t, f, "{\"pin\":[\"\"]}"};
    // A missing key and a blank value are refused alike, and a refused add leaves nothing in the
    // list.
    QTest::newRow("add-without-uuid-key")
        << QStringList{"type=addPin&pin=p", "type=getPin"} << QStringList{f, "{\"pin\":[\"\"]}"};
    QTest::newRow("add-without-pin-key") << QStringList{"type=addPin&uuid=u"} << QStringList{f};
    QTest::newRow("add-blank-uuid") << QStringList{"type=addPin&pin=p&uuid=   ", "type=getPin"}
                                    << QStringList{f, "{\"pin\":[\"\"]}"};
    QTest::newRow("add-empty-pin") << QStringList{"type=addPin&pin=&uuid=u"} << QStringList{f};
    // Session keys are compared as text, so in session 101 the key "0101" finds nothing and the
    // pin stays.
    QTest::newRow("remove-leading-zero-session")
        << QStringList{"type=addPin&pin=p&uuid=u", "type=removePin&sessionId=0{session}&pin=p",
                       "type=getPin"}
        << QStringList{t, f, "{\"pin\":[\"p\"]}"};
    QTest::newRow("remove-unknown-session")
        << QStringList{"type=removePin&sessionId=no-such-session&pin=p"} << QStringList{f};
    QTest::newRow("remove-blank-pin")
        << QStringList{"type=addPin&pin=p&uuid=u", "type=removePin&sessionId={session}&pin=  "}
        << QStringList{t, f};
    QTest::newRow("remove-is-case-sensitive")
        << QStringList{"type=addPin&pin=Ab&uuid=u", "type=removePin&sessionId={session}&pin=ab"}
        << QStringList{t, f};
    // Without a sessionId the removal does not fall back to the current session.
    QTest::newRow("remove-without-session-key")
        << QStringList{"type=addPin&pin=p&uuid=u", "type=removePin&pin=p"} << QStringList{t, f};
    QTest::newRow("remove-from-emptied-session-keeps-key")
        << QStringList{"type=addPin&pin=p&uuid=u", "type=removePin&sessionId={session}&pin=p",
                       "type=removePin&sessionId={session}&pin=p"}
        << QStringList{t, t, f};
    // Types are case-sensitive. A wrong, an empty and a missing type all get the empty object.
    QTest::newRow("unknown-type") << QStringList{"type=Test", "type=", ""}
                                  << QStringList{"{}", "{}", "{}"};
}

void tst_Commands::scenario()
{
    QFETCH(QStringList, requests);
    QFETCH(QStringList, bodies);
    // Checked first, because the loop below indexes both lists with the same number.
    QCOMPARE(requests.size(), bodies.size());

    // Static, so the count goes on from row to row: the first row runs in session 101, the next in
    // 102. Each starts without pins although earlier rows left theirs in the store.
    static quint32 nextSession = 100;
    const quint32 session = ++nextSession;
    consoleSession = session;
    for (int i = 0; i < requests.size(); ++i) {
        QString request = requests.at(i);
        request.replace(QLatin1String("{session}"), QString::number(session));
        const QString body = dispatchRequest(parseQuery(request));
        // QVERIFY2 instead of QCOMPARE, so that a failure names the request that got the wrong
        // body.
        QVERIFY2(body == bodies.at(i), qPrintable(request + " -> " + body));
    }
}

// Switches between two sessions and checks that each lists only its own pins. The steps build on
// one another: the pin added under 7 must still be there after the switch away and back.
void tst_Commands::pinsAreFiledPerConsoleSession()
{
    const QString t = QStringLiteral("{\"result\":true}");
    consoleSession = 7;
    QCOMPARE(handleAddPin({{"pin", "seven"}, {"uuid", "u"}}), t);
    // Nobody at the console is a session key like any other: pins can be added and listed under
    // it.
    consoleSession = DesktopEnv::NoConsoleSession;
    QCOMPARE(handleGetPin(), QStringLiteral("{\"pin\":[\"\"]}"));
    QCOMPARE(handleAddPin({{"pin", "nobody"}, {"uuid", "u"}}), t);
    QCOMPARE(handleGetPin(), QStringLiteral("{\"pin\":[\"nobody\"]}"));
    consoleSession = 7;
    QCOMPARE(handleGetPin(), QStringLiteral("{\"pin\":[\"seven\"]}"));
    // removePin reaches any session, whichever is at the console.
    QCOMPARE(handleRemovePin({{"sessionId", "4294967295"}, {"pin", "nobody"}}), t);
    consoleSession = DesktopEnv::NoConsoleSession;
    QCOMPARE(handleGetPin(), QStringLiteral("{\"pin\":[\"\"]}"));
}

// Stores pins that need escaping and checks both the raw body and what a JSON parser reads back
// from it.
void tst_Commands::escapedPinsParseBack()
{
    consoleSession = 55;
    // Covers quotes, backslashes, control characters, text beyond ASCII, markup and placeholders.
    // "%1 %2" would be altered if the body were built by a further arg() call on text that already
    // holds the pins.
    const QStringList pins{QStringLiteral("a\"b"),
                           QStringLiteral("back\\slash"),
                           QStringLiteral("bell\x07tab\tnl\n"),
                           QStringLiteral("账号"),
                           QStringLiteral("emoji\U0001F600"),
                           QStringLiteral("</script><script>alert(1)&"),
                           QStringLiteral("%1 %2")};
    for (const QString &pin : pins)
        QCOMPARE(handleAddPin({{"pin", pin}, {"uuid", "u"}}), QStringLiteral("{\"result\":true}"));

    const QString body = handleGetPin();
    // The whole body must be printable ASCII, so everything outside that range has to arrive as an
    // escape.
    for (const QChar c : body)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7F, qPrintable(body));
    QVERIFY(!body.contains('<') && !body.contains('>') && !body.contains('&'));
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give d83d and its lower ten,
    // 0x200, give de00.
    QVERIFY(body.contains(QLatin1String("\\ud83d\\ude00"))); // the emoji as a surrogate pair

    // The store trims what it is given, so the pin ending in a newline comes back without it.
    QStringList expected;
    for (const QString &pin : pins)
        expected << pin.trimmed();
    expected.sort();
    QCOMPARE(pinsOf(body), expected);
}

// Each row describes one state of the desktop configuration and the answer expected for it.
void tst_Commands::checkClient_data()
{
    QTest::addColumn<QString>("mimeappsDefault"); // the default handler; empty: none set
    QTest::addColumn<QByteArray>("exec");         // Exec line of orlem.desktop; empty: no file
    QTest::addColumn<bool>("cacheOnly");          // registered through mimeinfo.cache only
    QTest::addColumn<QString>("expected");

    const QString t = QStringLiteral("{\"result\":true}");
    const QString f = QStringLiteral("{\"result\":false}");
    // "@" stands for the path of an existing program file, "#" for an existing folder.
    QTest::newRow("quoted-file-with-arguments")
        << "orlem.desktop" << QByteArray("\"@\" %u --flag") << false << t;
    // The program's path contains a space, so without quotes it does not stand as one argument.
    QTest::newRow("same-path-unquoted") << "orlem.desktop" << QByteArray("@ %u") << false << f;
    // A folder is enough for a positive answer; the path only has to exist.
    QTest::newRow("quoted-directory") << "orlem.desktop" << QByteArray("\"#\" %u") << false << t;
    // The suffix is added to the program's path, which gives a name that no file has.
    QTest::newRow("quoted-missing-file")
        << "orlem.desktop" << QByteArray("\"@.gone\" %u") << false << f;
    QTest::newRow("no-registration") << "" << QByteArray() << false << f;
    // The default names a desktop entry, but with an empty Exec value none is written.
    QTest::newRow("default-names-missing-entry") << "gone.desktop" << QByteArray() << false << f;
    // No default is set here, so the handler has to be found through the cache file.
    QTest::newRow("desktop-database-only") << "" << QByteArray("\"@\" %u") << true << t;
    // In a desktop entry "\s" means a space, so the path becomes "orlem.exe x", a second file made
    // for this row.
    QTest::newRow("escaped-space-in-path")
        << "orlem.desktop" << QByteArray("\"@\\sx\" %u") << false << t;
}

void tst_Commands::checkClient()
{
    QFETCH(QString, mimeappsDefault);
    QFETCH(QByteArray, exec);
    QFETCH(bool, cacheOnly);
    QFETCH(QString, expected);

    // Removes what the previous row wrote; a leftover desktop entry or default would change this
    // row's answer. The folder is made again under the same path, so the environment and appDir_
    // stay right.
    QDir(xdg_.path()).removeRecursively();
    QDir().mkpath(xdg_.path());
    const QString program = xdg_.path() + "/opt/Orlem Work/orlem.exe";
    // Written without execute permission: rows that expect true rely on the file being there, not
    // on its being runnable.
    writeFile(program, "binary");
    writeFile(xdg_.path() + "/opt/Orlem Work/orlem.exe x", "binary"); // for the \s escape row
    const QString folder = xdg_.path() + "/opt/Orlem Work";

    if (!exec.isEmpty()) {
        // Placeholders are filled in here because the temporary path is not known when the rows
        // are declared.
        exec.replace('@', program.toUtf8());
        exec.replace('#', folder.toUtf8());
        writeFile(appDir_ + "/orlem.desktop",
                  "[Desktop Entry]\nType=Application\nName=Orlem\nExec=" + exec +
                      "\nMimeType=x-scheme-handler/tavroworkstation;\n");
    }
    if (!mimeappsDefault.isEmpty())
        writeFile(xdg_.path() + "/config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/tavroworkstation=" +
                      mimeappsDefault.toUtf8() + "\n");
    if (cacheOnly)
        writeFile(appDir_ + "/mimeinfo.cache",
                  "[MIME Cache]\nx-scheme-handler/tavroworkstation=orlem.desktop;\n");

    QCOMPARE(handleCheckClient(), expected);
}

QTEST_GUILESS_MAIN(tst_Commands)
#include "tst_commands.moc"
