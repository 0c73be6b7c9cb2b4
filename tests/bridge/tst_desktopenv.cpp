/*
 * Checks how the console session number is read, first from text alone and then through a file
 * named by an environment variable. Text that is not one plain "tty" name with a number that fits
 * must give NoConsoleSession.
 */
#include "consolesession.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_DesktopEnv : public QObject
{
    Q_OBJECT

private slots:
    void parseActiveTty_data();
    void parseActiveTty();
    void activeConsoleSessionFromFile();
};

void tst_DesktopEnv::parseActiveTty_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<quint32>("expected");
    const quint32 none = DesktopEnv::NoConsoleSession;
    QTest::newRow("tty2-newline") << QByteArray("tty2\n") << 2u;
    QTest::newRow("tty12") << QByteArray("tty12") << 12u;
    // Zero is a real number here and must not be confused with "none".
    QTest::newRow("tty0") << QByteArray("tty0") << 0u;
    QTest::newRow("empty") << QByteArray() << none;
    QTest::newRow("no-number") << QByteArray("tty") << none;
    QTest::newRow("serial-console") << QByteArray("ttyS0") << none;
    QTest::newRow("two-names") << QByteArray("tty1 tty2") << none;
    // 99999999999 is beyond 4294967295, the largest quint32, and must not wrap around to some
    // other session.
    QTest::newRow("too-large") << QByteArray("tty99999999999") << none;
    QTest::newRow("pts") << QByteArray("pts/3") << none;
}

void tst_DesktopEnv::parseActiveTty()
{
    QFETCH(QByteArray, text);
    QFETCH(quint32, expected);
    QCOMPARE(DesktopEnv::parseActiveTty(text), expected);
}

void tst_DesktopEnv::activeConsoleSessionFromFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("active");
    qputenv("ORLEM_CONSOLE_TTY_FILE", path.toUtf8());
    QCOMPARE(DesktopEnv::activeConsoleSessionId(), DesktopEnv::NoConsoleSession); // missing file

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("tty3\n");
    // Closing writes out QFile's buffer; before that the reader could find the file empty.
    file.close();
    // The earlier call found no file, so this also shows that its answer was not kept.
    QCOMPARE(DesktopEnv::activeConsoleSessionId(), 3u);
}

QTEST_GUILESS_MAIN(tst_DesktopEnv)
#include "tst_desktopenv.moc"
