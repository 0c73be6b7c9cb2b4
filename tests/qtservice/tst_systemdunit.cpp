#include "systemdunit.h"

#include <QtTest>

class tst_SystemdUnit : public QObject
{
    Q_OBJECT

private:
    static SystemdUnit::Settings settings()
    {
        SystemdUnit::Settings s;
        s.serviceName = QStringLiteral("OrlemCoreService");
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
        QCOMPARE(unit, QByteArray("[Unit]\n"
                                  "Description=Orlem核心服务，若停止或卸载\n"
                                  "RefuseManualStop=yes\n"
                                  "\n[Service]\n"
                                  "Type=simple\n"
                                  "ExecStart=\"/opt/orlem/OrlemCoreService\"\n"
                                  "Environment=ORLEM_SERVICE_RUN_AS=OrlemCoreService\n"
                                  "RuntimeDirectory=OrlemCoreService\n"
                                  "RuntimeDirectoryMode=0700\n"
                                  "\n[Install]\n"
                                  "WantedBy=multi-user.target\n"));
        QCOMPARE(SystemdUnit::program(unit), s.program);
        QCOMPARE(SystemdUnit::description(unit), s.description);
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

    void specialCharactersRoundTrip()
    {
        QFETCH(QString, program);
        QFETCH(QString, description);
        SystemdUnit::Settings s = settings();
        s.program = program;
        s.description = description;
        const QByteArray unit = SystemdUnit::text(s);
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
        QVERIFY(unit.contains("\nDescription=first ExecStartPre=/bin/evil last\n"));
        QVERIFY(!unit.contains("\nExecStartPre"));
    }

    void user()
    {
        SystemdUnit::Settings s = settings();
        s.user = QStringLiteral("orlem");
        QVERIFY(SystemdUnit::text(s).contains("\nUser=orlem\n"));
    }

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
        QTest::newRow("user-too-long") << "Svc"
                                       << "/bin/svc" << QString(33, 'a');
        QTest::newRow("program-with-newline") << "Svc"
                                              << "/bin/svc\nUser=x"
                                              << "";
        QTest::newRow("program-empty") << "Svc"
                                       << ""
                                       << "";
        QTest::newRow("name-with-slash") << "../Svc"
                                         << "/bin/svc"
                                         << "";
        QTest::newRow("name-empty") << ""
                                    << "/bin/svc"
                                    << "";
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
        QVERIFY(SystemdUnit::text(s).isEmpty());
    }

    void unitLocation()
    {
        qunsetenv("ORLEM_SERVICE_UNIT_DIR");
        QCOMPARE(SystemdUnit::unitFilePath("Svc"),
                 QStringLiteral("/etc/systemd/system/Svc.service"));
        qputenv("ORLEM_SERVICE_UNIT_DIR", "/tmp/units");
        QCOMPARE(SystemdUnit::unitFilePath("Svc"), QStringLiteral("/tmp/units/Svc.service"));
        // An overridden folder is not systemd's.
        QVERIFY(!SystemdUnit::systemdManagesUnits());
        qunsetenv("ORLEM_SERVICE_UNIT_DIR");
    }
};

QTEST_APPLESS_MAIN(tst_SystemdUnit)
#include "tst_systemdunit.moc"
