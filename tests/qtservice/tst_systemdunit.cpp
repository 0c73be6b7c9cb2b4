/*
 * Checks the unit text that SystemdUnit generates for a service and its socket, mostly as bytes in
 * memory, with nothing installed. The cases that render text start from one valid set of settings,
 * change the fields they are about, call text() or socketText(), and then search the bytes or read
 * values back through program(), description() and user(). Settings that must be refused are
 * recognised by an empty result. The exposure case alone writes a unit to disk and runs an
 * external tool on it, and the location case alone changes the process environment.
 */
#include "systemdunit.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class tst_SystemdUnit : public QObject
{
    Q_OBJECT

private:
    // Stays outside the slots section, since Qt Test would run a private slot as a test. Fields
    // not set here keep their defaults, and cases rely on that: no user, no listen stream and no
    // watchdog line.
    static SystemdUnit::Settings settings()
    {
        SystemdUnit::Settings s;
        s.serviceName = QStringLiteral("OrlemCoreService");
        // Non-ASCII on purpose: text() compares it with a byte literal, so the encoding of the
        // output is checked too.
        s.description = QStringLiteral("Orlem核心服务，若停止或卸载");
        s.program = QStringLiteral("/opt/orlem/OrlemCoreService");
        return s;
    }

private slots:
    void text()
    {
        SystemdUnit::Settings s = settings();
        s.refuseManualStop = true;
        const QByteArray unit = SystemdUnit::text(s);
        // One contiguous prefix, so the order of these lines counts as well as their presence: a
        // new key before Restart= breaks this check. The sandbox lines are looked up separately,
        // wherever they stand.
        QVERIFY(unit.startsWith("[Unit]\n"
                                "Description=Orlem核心服务，若停止或卸载\n"
                                "RefuseManualStop=yes\n"
                                "\n[Service]\n"
                                "Type=notify\n"
                                "ExecStart=\"/opt/orlem/OrlemCoreService\"\n"
                                "Environment=ORLEM_SERVICE_RUN_AS=OrlemCoreService\n"
                                "Restart=on-failure\n"));
        QVERIFY(unit.endsWith("\n[Install]\nWantedBy=multi-user.target\n"));
        QCOMPARE(SystemdUnit::program(unit), s.program);
        QCOMPARE(SystemdUnit::description(unit), s.description);
        // With no account the unit carries DynamicUser=yes, which must not be read back as a user
        // name.
        QCOMPARE(SystemdUnit::user(unit), QString());
    }

    void sandbox_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArrayList>("lines");
        // Whole lines as sandbox() looks them up. "CapabilityBoundingSet=" therefore matches only
        // with nothing after the equals sign, which to systemd means no capabilities at all.
        const QByteArrayList common{"RuntimeDirectory=OrlemCoreService",
                                    "RuntimeDirectoryMode=0755",
                                    "LimitNOFILE=" +
                                        QByteArray::number(SystemdUnit::DescriptorLimit),
                                    "NoNewPrivileges=yes",
                                    "CapabilityBoundingSet=",
                                    "ProtectSystem=strict",
                                    "PrivateTmp=yes",
                                    "PrivateDevices=yes",
                                    "RestrictAddressFamilies=AF_INET AF_UNIX",
                                    "SystemCallFilter=@system-service",
                                    "IPAddressDeny=any",
                                    "IPAddressAllow=localhost"};
        QTest::newRow("dynamic-user")
            << QString() << QStringLiteral("/opt/orlem/svc")
            << common + QByteArrayList{"DynamicUser=yes", "ProtectHome=yes"};
        // A named account takes the place of DynamicUser=yes; the rest of the sandbox stays the
        // same.
        QTest::newRow("account") << QStringLiteral("nobody") << QStringLiteral("/usr/bin/svc")
                                 << common + QByteArrayList{"User=nobody", "ProtectHome=yes"};
        // The program itself must stay reachable.
        QTest::newRow("program-in-home")
            << QString() << QStringLiteral("/home/shop/bin/svc")
            << QByteArrayList{"DynamicUser=yes", "ProtectHome=read-only"};
    }

    void sandbox()
    {
        QFETCH(QString, user);
        QFETCH(QString, program);
        QFETCH(QByteArrayList, lines);
        SystemdUnit::Settings s = settings();
        s.user = user;
        s.program = program;
        const QByteArray unit = SystemdUnit::text(s);
        // The line breaks on both sides demand a full line: "User=nobody" cannot match inside a
        // longer key or value.
        for (const QByteArray &line : lines)
            QVERIFY2(unit.contains('\n' + line + '\n'), line.constData());
        QCOMPARE(SystemdUnit::user(unit), user);
        // Exactly one of the two keys may appear: "nobody" gives User= alone, an empty user
        // DynamicUser= alone. Without the leading line break, "User=" would also be found inside
        // "DynamicUser=".
        QCOMPARE(unit.contains("\nUser="), !user.isEmpty());
        QCOMPARE(unit.contains("\nDynamicUser="), user.isEmpty());
    }

    // systemd's own rating of the unit, where systemd-analyze is installed.
    void exposure_data()
    {
        QTest::addColumn<QString>("user");
        QTest::newRow("dynamic-user") << QString();
        QTest::newRow("account") << QStringLiteral("nobody");
    }

    void exposure()
    {
        QFETCH(QString, user);
        const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SystemdUnit::Settings s = settings();
        s.user = user;
        // The optional parts are switched on as well, so the rating covers the fuller unit and not
        // just the defaults.
        s.refuseManualStop = true;
        s.listenStream = QStringLiteral("127.0.0.1:27352");
        s.watchdogSec = 20;
        // systemd takes a unit's name and type from its file name, so the suffix is needed.
        QFile file(dir.filePath(QStringLiteral("OrlemCoreService.service")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(SystemdUnit::text(s));
        // Closing flushes the buffered text; the other process would otherwise find an incomplete
        // file.
        file.close();

        QProcess process;
        // Offline mode rates the file itself instead of asking a running service manager about a
        // loaded unit.
        process.start(analyze, {QStringLiteral("security"), QStringLiteral("--offline=yes"),
                                QStringLiteral("--no-pager"), file.fileName()});
        QVERIFY(process.waitForFinished(60000));
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        // The score is read from the summary line of the tool's output. If that line is missing,
        // for instance because the tool rejected the unit, the next check fails and shows its
        // error output too.
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("Overall exposure level for \\S+: ([0-9.]+)"))
                .match(output);
        QVERIFY2(match.hasMatch(), qPrintable(output + process.readAllStandardError()));
        // A lower score means less exposure: 1.9 passes, 2.1 fails.
        QVERIFY2(match.captured(1).toDouble() <= 2.0, qPrintable(output));
    }

    void specialCharactersRoundTrip_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("description");
        QTest::newRow("space-in-path") << "/opt/my apps/svc"
                                       << "plain";
        QTest::newRow("quote-and-backslash") << "/opt/a\"b\\c"
                                             << "plain";
        QTest::newRow("percent-and-dollar") << "/opt/100%/$HOME"
                                            << "100% done %n";
    }

    // Escaping in text() and unescaping in the readers must cancel out. For "100% done %n" the
    // percent signs are doubled in the unit and single again once read back.
    void specialCharactersRoundTrip()
    {
        QFETCH(QString, program);
        QFETCH(QString, description);
        SystemdUnit::Settings s = settings();
        s.program = program;
        s.description = description;
        const QByteArray unit = SystemdUnit::text(s);
        // Tells a refusal apart from a value that was read back wrongly.
        QVERIFY(!unit.isEmpty());
        QCOMPARE(SystemdUnit::program(unit), program);
        QCOMPARE(SystemdUnit::description(unit), description);
        // A lone '%' would be a specifier, a lone '$' a variable.
        QVERIFY(!QString::fromUtf8(unit).contains(QRegularExpression("[^%]%[^%]")));
    }

    void descriptionStaysOnOneLine()
    {
        SystemdUnit::Settings s = settings();
        s.description = QStringLiteral("first\nExecStartPre=/bin/evil\r\nlast");
        const QByteArray unit = SystemdUnit::text(s);
        // Each line break becomes one space, "\r\n" included, so the would-be directive remains
        // part of the description's value.
        QVERIFY(unit.contains("\nDescription=first ExecStartPre=/bin/evil last\n"));
        QVERIFY(!unit.contains("\nExecStartPre"));
    }

    void user()
    {
        SystemdUnit::Settings s = settings();
        s.user = QStringLiteral("orlem");
        QVERIFY(SystemdUnit::text(s).contains("\nUser=orlem\n"));
    }

    // Each row spoils one field and keeps the other two acceptable, so a refusal can only come
    // from that field.
    void refusedSettings_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("user");
        QTest::newRow("user-with-newline") << "Svc"
                                           << "/bin/svc"
                                           << "a\nUser=root";
        QTest::newRow("windows-account") << "Svc"
                                         << "/bin/svc"
                                         << ".\\shop";
        QTest::newRow("user-upper-case") << "Svc"
                                         << "/bin/svc"
                                         << "Shop";
        // One character more than the 32 that Linux account tools commonly allow.
        QTest::newRow("user-too-long") << "Svc"
                                       << "/bin/svc" << QString(33, 'a');
        QTest::newRow("program-with-newline") << "Svc"
                                              << "/bin/svc\nUser=x"
                                              << "";
        QTest::newRow("program-empty") << "Svc"
                                       << ""
                                       << "";
        // The name becomes part of a file name in unitFilePath(), where a slash would lead to
        // another folder.
        QTest::newRow("name-with-slash") << "../Svc"
                                         << "/bin/svc"
                                         << "";
        QTest::newRow("name-empty") << ""
                                    << "/bin/svc"
                                    << "";
        // In systemd unit names "@" separates a template from its instance.
        QTest::newRow("name-template") << "Svc@x"
                                       << "/bin/svc"
                                       << "";
    }

    void refusedSettings()
    {
        QFETCH(QString, name);
        QFETCH(QString, program);
        QFETCH(QString, user);
        SystemdUnit::Settings s = settings();
        s.serviceName = name;
        s.program = program;
        s.user = user;
        // A single bad field empties the whole text; it is not dropped or repaired.
        QVERIFY(SystemdUnit::text(s).isEmpty());
    }

    void socketUnit_data()
    {
        QTest::addColumn<QString>("listenStream");
        QTest::addColumn<QByteArrayList>("lines");
        // Accept=no hands the listening socket itself to one service, the one named by Service=.
        const QByteArrayList common{"Accept=no", "Service=OrlemCoreService.service",
                                    "IPAddressDeny=any", "IPAddressAllow=localhost",
                                    "WantedBy=sockets.target"};
        QTest::newRow("ipv4") << QStringLiteral("127.0.0.1:27352")
                              << common + QByteArrayList{"ListenStream=127.0.0.1:27352"};
        QTest::newRow("ipv6") << QStringLiteral("[::1]:27352")
                              << common + QByteArrayList{"ListenStream=[::1]:27352",
                                                         "BindIPv6Only=ipv6-only"};
    }

    void socketUnit()
    {
        QFETCH(QString, listenStream);
        QFETCH(QByteArrayList, lines);
        SystemdUnit::Settings s = settings();
        s.listenStream = listenStream;
        const QByteArray socket = SystemdUnit::socketText(s);
        for (const QByteArray &line : lines)
            QVERIFY2(socket.contains('\n' + line + '\n'), line.constData());
        QCOMPARE(socket.contains("BindIPv6Only="), listenStream.startsWith(QLatin1Char('[')));
        QVERIFY(SystemdUnit::text(s).contains("\nSockets=OrlemCoreService.socket\n"));
        // Both units follow the same field: clearing it empties the socket unit and removes the
        // service's Sockets= line, so neither refers to a missing partner.
        s.listenStream.clear();
        QVERIFY(SystemdUnit::socketText(s).isEmpty());
        QVERIFY(!SystemdUnit::text(s).contains("\nSockets="));
    }

    void refusedListenStreams_data()
    {
        QTest::addColumn<QString>("listenStream");
        QTest::newRow("host-name") << "localhost:27352";
        QTest::newRow("no-port") << "127.0.0.1";
        QTest::newRow("port-zero") << "127.0.0.1:0";
        // One above the highest port, 65535.
        QTest::newRow("port-too-large") << "127.0.0.1:65536";
        QTest::newRow("path") << "/run/orlem.sock";
        QTest::newRow("newline") << "127.0.0.1:1\nExecStartPre=/bin/evil";
        // Without brackets the port's colon cannot be told from those of the address.
        QTest::newRow("ipv6-unbracketed") << "::1:27352";
    }

    // A bad stream refuses the service unit as well as the socket unit, although the service text
    // would only name the socket.
    void refusedListenStreams()
    {
        QFETCH(QString, listenStream);
        SystemdUnit::Settings s = settings();
        s.listenStream = listenStream;
        QVERIFY(SystemdUnit::socketText(s).isEmpty());
        QVERIFY(SystemdUnit::text(s).isEmpty());
    }

    void watchdog()
    {
        SystemdUnit::Settings s = settings();
        QVERIFY(!SystemdUnit::text(s).contains("\nWatchdogSec="));
        s.watchdogSec = 20;
        QVERIFY(SystemdUnit::text(s).contains("\nWatchdogSec=20\n"));
    }

    void unitLocation()
    {
        // A value inherited from the caller's environment would hide the default folder. The
        // variable is read on each call, as the changed results below show.
        qunsetenv("ORLEM_SERVICE_UNIT_DIR");
        QCOMPARE(SystemdUnit::unitFilePath("Svc"),
                 QStringLiteral("/etc/systemd/system/Svc.service"));
        qputenv("ORLEM_SERVICE_UNIT_DIR", "/tmp/units");
        QCOMPARE(SystemdUnit::unitFilePath("Svc"), QStringLiteral("/tmp/units/Svc.service"));
        QCOMPARE(SystemdUnit::socketUnitFilePath("Svc"), QStringLiteral("/tmp/units/Svc.socket"));
        // An overridden folder is not systemd's.
        QVERIFY(!SystemdUnit::systemdManagesUnits());
        // The environment belongs to the whole process, so the override is removed again.
        qunsetenv("ORLEM_SERVICE_UNIT_DIR");
    }
};

// Creates no application object. The process in exposure() is waited for with blocking calls,
// which need no event loop; a case that depends on queued events would need another main.
QTEST_APPLESS_MAIN(tst_SystemdUnit)
#include "tst_systemdunit.moc"
