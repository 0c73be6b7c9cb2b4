/*
 * Tests the Linkwatch window as a whole, in one process with a fake back end that answers its HTTP
 * calls and its protocol connection. A test starts the window, usually waits until the start-up
 * login is reported, then clicks buttons, injects call results or breaks the connection. It reads
 * the outcome back from the widgets, found by object name, from the summary sentence, the report,
 * the log file and the back end's record of requests. Settings, logs and history live in a
 * temporary folder made anew for a test and found through two environment variables. The library
 * managers are singletons shared by the tests, so the order in init() and cleanup() matters.
 */
#include "fakebackend.h"

#include <interfacecolors.h>
#include <interfacetablemodel.h>
#include <linkwatch.h>
#include <linkwatchstartup.h>
#include <reportfiles.h>
#include <responsetimechart.h>
#include <workstationlibraries.h>

#include <browsermonitorsystem.h>
#include <notifymanager.h>
#include <orlemgenerallogicmanager.h>
#include <orlemglobaldata.h>
#include <orlemhttplogicmanager.h>
#include <orlemlogiclifecyclemanager.h>
#include <orlemmessage.h>
#include <orlemmonitornotify.h>
#include <orlemnetworknotify.h>
#include <orlemprotocolmanager.h>
#include <orlemrequestpool.h>
#include <orlemtcplogicmanager.h>

#include <QAccessible>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {
// An upper bound, not a delay: the QTRY macros go on as soon as their condition holds.
constexpr int kSignalTimeoutMs = 10000;
constexpr int kTickTimeoutMs = 6000; // one 2000 ms test tick and its five calls, with room
const char kDigest[] = "5f4dcc3b5aa765d61d8327deb882cf99";
const char kAccount[] = "shop01";
const char kShopHost[] = "shop.example.com";
// The \\n here are a backslash and an n, so that the key stays on one line of the settings file.
// The program has to end up with real line breaks, which constructionPreparesLibraries() checks.
const char kPem[] = "-----BEGIN PUBLIC KEY-----\\n"
                    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC7/3ESgpZQ7NcYKeIdP7COSA0A\\n"
                    "PX7TqlsikB9o2J3yqLB33JbR8f69Q55+GKFwHvWLH1WedyBN28cHb9rnDmQoksnp\\n"
                    "mdZKupd0hhV5f5rNlQmRdKUSz7uZCquPo09TF3HRsaSxAGztVF6mDmV9jL1DkORC\\n"
                    "92RIbRMKic07KTy67QIDAQAB\\n"
                    "-----END PUBLIC KEY-----";
// The test's log pattern writes the bare message, so this prefix is part of the message that
// AddLog passes on, number included. The tests compare it literally.
const QString kLog4QtPrefix = QStringLiteral("linkwatch[154] Linkwatch::AddLog");
// The five calls of a tick may reach the back end in any order, so this list is sorted before it
// is compared.
const QStringList kTickPaths = {"/api/subpins", "/api/lumomenus", "/api/shopinfo",
                                "/api/servicecategory", "/api/autologinurl"};

// The numbers of the window's summary sentence. Text that doesn't match leaves valid false and the
// counts at 0, so a poll for total == 1 simply goes on waiting.
struct Summary
{
    bool valid = false;
    QString start;
    int total = 0;
    int succeeded = 0;
    int failed = 0;
    int disconnects = 0;
    int connects = 0;
};

Summary parseSummary(const QString &text)
{
    // Anchored at both ends, so that extra text counts as no match. The two network counts may
    // carry a minus sign because the connect count starts at -1; the call counts may not. The
    // pattern is static because the QTRY loops parse the sentence again and again.
    static const QRegularExpression pattern(
        QStringLiteral("^(.+)到现在，共调用(\\d+)个接口，成功(\\d+)，失败(\\d+)。网络断开(-?\\d+)"
                       "次，连接(-?\\d+)次。$"));
    const QRegularExpressionMatch match = pattern.match(text);
    Summary summary;
    if (!match.hasMatch())
        return summary;
    summary.valid = true;
    summary.start = match.captured(1);
    summary.total = match.captured(2).toInt();
    summary.succeeded = match.captured(3).toInt();
    summary.failed = match.captured(4).toInt();
    summary.disconnects = match.captured(5).toInt();
    summary.connects = match.captured(6).toInt();
    return summary;
}

// Counts the reconnect results that the notify manager delivers.
class ReconnectResults : public ObserverBase
{
public:
    // The manager is told which message to deliver, so OnNotify needs no check of the message
    // number.
    ReconnectResults()
    {
        NotifyManager::Instance()->AddObserver(this, {OrlemMessage::ReconnectResult});
    }
    // The manager outlives this object, which a test keeps on its stack, so the registration has
    // to end here.
    ~ReconnectResults() override { NotifyManager::Instance()->RemoveAllMessage(this); }
    // Counts failures as well as successes: the parameters are not looked at.
    void OnNotify(int, QSharedPointer<NotifyParam>, QSharedPointer<NotifyParam>) override
    {
        ++count;
    }
    int count = 0;
};

// Messages from Qt's logger during a test, to prove that a secret never reaches them.
QStringList g_messages;
// Qt takes a plain function pointer as message handler, which can't carry a test object, hence the
// list at file level. While it is installed, it replaces Qt's own output.
void recordMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}
} // namespace

// Qt Test runs init() and cleanup() around every test function and, for a test with a _data
// function, around every row. The members are therefore valid only within a test, and no test may
// count on what another one left in them.
class TestLinkwatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void widgetTree_data();
    void widgetTree();
    void layoutsAndTexts();
    void constructionPreparesLibraries();
    void addLogKeepsAtMostThousandRows();
    void networkPhaseCountsAndTimesReconnect();
    void failedReconnectTogglesTest();
    void testRunFiresFiveRequestsPerTick();
    void clearKeepsCounters();
    void reportHoldsCountsAndTimes();
    void missingSettingsAreNamed();
    void passwordDigestStaysSecret();
    void brokenLogConfigLeavesItRunning_data();
    void brokenLogConfigLeavesItRunning();
    void tableAndChartFollowCalls();
    void windowDoesNotWidenItself();
    void reportFolderFallsBackToHome();
    void historyOutlivesTheWindow();
    void rangeSwitches_data();
    void rangeSwitches();
    void controlsHaveNamesAndKeys();
    void chartHasRoomAtTheFirstSize();
    void layoutAndColoursOutliveTheWindow();

private:
    void writeSettings(const QString &text);
    QString validSettings() const;
    void startWindow();
    void waitUntilSignedIn();
    QStringList rows() const;
    QString log4QtText() const;
    QPushButton *button(const char *name) const;
    QString textReport() const;
    // The interface table's cells of row, as shown.
    QStringList tableRow(int row) const;
    int tableRows() const;
    QList<QTimer *> testTimers() const;

    // Holds the settings, the log configuration, the log and the state folder. It goes last in
    // cleanup(), after everything that may still have files open in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Has the test object as its parent, but cleanup() deletes it by hand: the test object lives
    // through all tests, and the next one needs a back end without old requests.
    FakeBackend *m_backend = nullptr;
    // Empty until startWindow(). Tests also reset it midway to see what a second start finds.
    std::unique_ptr<Linkwatch> m_window;
};

// Builds the surroundings in the order in which they depend on one another: folder, back end,
// environment, files, libraries. The window is left to the test, which can still change the files
// before it starts.
void TestLinkwatch::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_backend = new FakeBackend(this);
    QVERIFY(m_backend->Listen());
    // Set before the libraries come up and the window starts. The tests expect Linkwatch.ini and
    // LogConfig.conf in the first folder and the history database under the second.
    qputenv("ORLEM_CONFIG_DIR", m_dir->path().toUtf8());
    qputenv("ORLEM_STATE_DIR", m_dir->filePath("state").toUtf8());

    // The pattern %m%n writes the message and a line break without time or level, so that tests
    // can compare whole lines. As the log file lies in the temporary folder, it starts empty for
    // every test.
    QFile config(m_dir->filePath("LogConfig.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("log4j.rootLogger=INFO, file\n"
                                "log4j.appender.file=org.apache.log4j.FileAppender\n"
                                "log4j.appender.file.File=%1\n"
                                "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
                                "log4j.appender.file.layout.ConversionPattern=%m%n\n")
                     .arg(m_dir->filePath("linkwatch.log"))
                     .toUtf8());
    // Closing writes out the buffer; the file has to be complete before anything reads it.
    config.close();
    // The settings contain the back end's URL, so the back end must be there by now.
    writeSettings(validSettings());

    // As the program does before it builds the window.
    WorkstationLibraries::bringUp();
}

// Undoes init() roughly backwards: the window goes before the back end it talks to, and the folder
// goes after both.
void TestLinkwatch::cleanup()
{
    // As the program does after its event loop.
    WorkstationLibraries::tearDown();
    m_window.reset();
    // Gives events that are still queued their turn while the back end and the folder exist.
    QCoreApplication::processEvents();
    delete m_backend;
    m_backend = nullptr;
    m_dir.reset();
    qunsetenv("ORLEM_CONFIG_DIR");
    qunsetenv("ORLEM_STATE_DIR");
}

// Replaces the whole file; the QFile destructor closes it. A running window is not told, so a test
// that changes settings starts a new one. A failing QVERIFY in a helper such as this marks the
// test as failed but returns from the helper alone.
void TestLinkwatch::writeSettings(const QString &text)
{
    QFile file(m_dir->filePath("Linkwatch.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

QString TestLinkwatch::validSettings() const
{
    // The arg() call with several values fills all places in one pass, so a percent sign within a
    // value can't be taken for another place. The key stands in quotes because its value contains
    // spaces and backslashes.
    return QStringLiteral("[Linkwatch]\nTestAccount=%1\nTestPasswordDigest=%2\n"
                          "IPv4Address=192.168.1.20\nPublicKey=\"%3\"\nShopHost=%4\n"
                          "[Workstation]\nBackendUrl=%5\n")
        .arg(kAccount, kDigest, kPem, kShopHost, m_backend->Url().toString());
}

// The assignment would build the new window before it destroys an old one. A test that restarts
// therefore resets m_window first, so that two windows never share the singletons and the state
// folder.
void TestLinkwatch::startWindow()
{
    // Not shown: the offscreen platform has nothing to show it on.
    m_window = LinkwatchStartup::Start();
}

// The start-up login is reported and the protocol connection is up; the log view is emptied.
void TestLinkwatch::waitUntilSignedIn()
{
    // The connection and the login's report are waited for one after the other, as either may be
    // the later one. The login counts as one call, so the total is 1 from here on.
    QTRY_VERIFY_WITH_TIMEOUT(OrlemProtocolManager::Instance()->IsConnected(), kSignalTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(parseSummary(m_window->SummaryText()).total == 1, kSignalTimeoutMs);
    // Clears the rows but not the counters: a test that goes on from here has no rows and a total
    // of 1, until starting a test run sets the total to 0.
    button("pushButtonClear")->click();
}

// In the order of the list, where new lines go to the end: first() is the oldest line and last()
// the newest.
QStringList TestLinkwatch::rows() const
{
    auto *list = m_window->findChild<QListWidget *>("listWidgetLog");
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// Gives everything logged since init(), or an empty text when the file can't be opened, so that a
// test can compare it in either case.
QString TestLinkwatch::log4QtText() const
{
    QFile file(m_dir->filePath("linkwatch.log"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QPushButton *TestLinkwatch::button(const char *name) const
{
    return m_window->findChild<QPushButton *>(QLatin1String(name));
}

// Takes the same content that the window saves, but needs no file.
QString TestLinkwatch::textReport() const
{
    return LinkwatchReport::Text(m_window->ReportContent());
}

// Asks the model and not the view, so that cells scrolled out of sight or never painted can be
// read too.
QStringList TestLinkwatch::tableRow(int row) const
{
    const QAbstractItemModel *model =
        m_window->findChild<QTableView *>("tableWidgetInterfaces")->model();
    QStringList texts;
    for (int column = 0; column < model->columnCount(); ++column)
        texts << model->index(row, column).data().toString();
    return texts;
}

int TestLinkwatch::tableRows() const
{
    return m_window->findChild<QTableView *>("tableWidgetInterfaces")->model()->rowCount();
}

// A running test is a timer that is the window's direct child, and stopping the test deletes it.
// The list thus has one entry during a test and none otherwise. Widgets deeper in the tree may own
// timers for themselves, so they are not searched.
QList<QTimer *> TestLinkwatch::testTimers() const
{
    return m_window->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
}

// The expected class, size policies and parent of the form's widgets, one row per widget.
void TestLinkwatch::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("horizontal");
    QTest::addColumn<int>("vertical");
    QTest::addColumn<QString>("parent");

    // As int because the columns are int: a value of the enum type itself would not match the
    // column's type.
    const int fixed = QSizePolicy::Fixed;
    const int minimumExpanding = QSizePolicy::Minimum; // QPushButton's own default
    QTest::newRow("pushButtonTest") << "pushButtonTest"
                                    << "QPushButton" << fixed << fixed << "centralWidget";
    QTest::newRow("pushButtonDisconnect")
        << "pushButtonDisconnect"
        << "QPushButton" << minimumExpanding << fixed << "centralWidget";
    // The log is the splitter's first pane.
    QTest::newRow("listWidgetLog") << "listWidgetLog"
                                   << "QListWidget" << int(QSizePolicy::Expanding)
                                   << int(QSizePolicy::Expanding) << "splitterMain";
    QTest::newRow("labelResult") << "labelResult"
                                 << "QLabel" << int(QSizePolicy::Expanding)
                                 << int(QSizePolicy::Preferred) << "centralWidget";
    QTest::newRow("pushButtonClear")
        << "pushButtonClear"
        << "QPushButton" << minimumExpanding << fixed << "centralWidget";
    QTest::newRow("pushButtonSaveLog") << "pushButtonSaveLog"
                                       << "QPushButton" << fixed << fixed << "centralWidget";
}

// Looks at one widget per row, in a window of its own.
void TestLinkwatch::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(int, horizontal);
    QFETCH(int, vertical);
    QFETCH(QString, parent);
    startWindow();
    auto *widget = m_window->findChild<QWidget *>(name);
    // Stops a missing widget here, before the lines below use the pointer.
    QVERIFY(widget);
    // The text of the class name is compared, so a subclass with a meta-object of its own would
    // not pass.
    QCOMPARE(widget->metaObject()->className(), qPrintable(className));
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(int(widget->sizePolicy().horizontalPolicy()), horizontal);
    QCOMPARE(int(widget->sizePolicy().verticalPolicy()), vertical);
    QCOMPARE(widget->sizePolicy().horizontalStretch(), 0);
    QCOMPARE(widget->sizePolicy().verticalStretch(), 0);
}

// Checks the nesting, order, spacing and texts of the form. The layout items are addressed by
// index, so a widget put in between moves all the indexes after it.
void TestLinkwatch::layoutsAndTexts()
{
    startWindow();
    QMainWindow *window = m_window.get();
    QCOMPARE(window->objectName(), QStringLiteral("LinkwatchClass"));
    QCOMPARE(window->windowTitle(), QStringLiteral("网络监控"));
    QCOMPARE(window->size(), QSize(632, 370));
    // menuWidget() and the two searches only look. QMainWindow's menuBar() and statusBar() would
    // create what is missing and so spoil the check.
    QVERIFY(!window->menuWidget());
    QVERIFY(!window->findChild<QStatusBar *>());
    QVERIFY(!window->findChild<QToolBar *>());

    QWidget *central = window->centralWidget();
    QCOMPARE(central->objectName(), QStringLiteral("centralWidget"));
    QCOMPARE(central->layoutDirection(), Qt::LeftToRight);
    auto *vertical = qobject_cast<QVBoxLayout *>(central->layout());
    QVERIFY(vertical);
    QCOMPARE(vertical->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(vertical->spacing(), 6);
    QCOMPARE(vertical->contentsMargins(), QMargins(11, 11, 11, 11));
    QCOMPARE(vertical->count(), 3);

    auto *top = qobject_cast<QHBoxLayout *>(vertical->itemAt(0)->layout());
    QVERIFY(top);
    QCOMPARE(top->objectName(), QStringLiteral("horizontalLayout"));
    // Nine items: 0 to 2 come from the form, 3 to 7 are the range buttons and 8 is the export
    // button.
    QCOMPARE(top->spacing(), 6);
    // The form's three items, then the ranges and the export.
    QCOMPARE(top->count(), 3 + 5 + 1);
    QCOMPARE(top->itemAt(0)->widget(), button("pushButtonTest"));
    QSpacerItem *spacer = top->itemAt(1)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(top->itemAt(2)->widget(), button("pushButtonDisconnect"));
    const QStringList ranges = {"10分钟", "1小时", "24小时", "7天", "30天"};
    for (int i = 0; i < ranges.size(); ++i) {
        auto *range = qobject_cast<QToolButton *>(top->itemAt(3 + i)->widget());
        QVERIFY(range);
        QCOMPARE(range->text(), ranges.at(i));
        QVERIFY(range->isCheckable());
        // Exactly the first range is checked at the start, so the window opens with the last ten
        // minutes.
        QCOMPARE(range->isChecked(), i == 0); // today's view first
    }
    QCOMPARE(top->itemAt(8)->widget(), button("pushButtonExportCsv"));
    QCOMPARE(button("pushButtonExportCsv")->text(), QStringLiteral("导出CSV"));

    // A splitter between the log and the chart with its table.
    auto *splitter = qobject_cast<QSplitter *>(vertical->itemAt(1)->widget());
    QVERIFY(splitter);
    QCOMPARE(splitter->orientation(), Qt::Vertical);
    QCOMPARE(splitter->count(), 2);
    QCOMPARE(splitter->widget(0), window->findChild<QWidget *>("listWidgetLog"));
    QWidget *pane = splitter->widget(1);
    // The chart lies above the table in the lower pane.
    QCOMPARE(pane->layout()->itemAt(0)->widget(),
             window->findChild<QWidget *>("chartResponseTime"));
    QCOMPARE(pane->layout()->itemAt(1)->widget(),
             window->findChild<QWidget *>("tableWidgetInterfaces"));

    auto *bottom = qobject_cast<QHBoxLayout *>(vertical->itemAt(2)->layout());
    QVERIFY(bottom);
    QCOMPARE(bottom->objectName(), QStringLiteral("horizontalLayout_2"));
    QCOMPARE(bottom->spacing(), 6);
    QCOMPARE(bottom->count(), 3);
    QCOMPARE(bottom->itemAt(0)->widget(), window->findChild<QWidget *>("labelResult"));
    QCOMPARE(bottom->itemAt(1)->widget(), button("pushButtonClear"));
    QCOMPARE(bottom->itemAt(2)->widget(), button("pushButtonSaveLog"));
    // No item in the three rows may have an alignment or a stretch of its own; the room is shared
    // out by the size policies alone.
    for (QLayout *layout : {static_cast<QLayout *>(vertical), static_cast<QLayout *>(top),
                            static_cast<QLayout *>(bottom)}) {
        for (int i = 0; i < layout->count(); ++i) {
            QCOMPARE(layout->itemAt(i)->alignment(), Qt::Alignment());
            if (auto *box = qobject_cast<QBoxLayout *>(layout))
                QCOMPARE(box->stretch(i), 0);
        }
    }

    QCOMPARE(button("pushButtonTest")->text(), QStringLiteral("测试"));
    QCOMPARE(button("pushButtonDisconnect")->text(), QStringLiteral("网络抖动"));
    QCOMPARE(button("pushButtonClear")->text(), QStringLiteral("清除日志"));
    QCOMPARE(button("pushButtonSaveLog")->text(), QStringLiteral("保存报告"));
    // No event loop has run since the start, so the login can't have been reported yet and the
    // label has not been filled.
    QCOMPARE(window->findChild<QLabel *>("labelResult")->text(), QString());
}

// The values are read straight after the start, without waiting for events, so they have to be in
// place when the window is built. The second half checks that a window takes its registrations
// with it when it goes.
void TestLinkwatch::constructionPreparesLibraries()
{
    startWindow();
    const OrlemGlobalData *global = OrlemGlobalData::Instance();
    QCOMPARE(global->publicKey, QByteArray(kPem).replace("\\n", "\n"));
    // Sixteen lower-case hexadecimal digits. The value changes from start to start, so only its
    // form can be checked here.
    QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(QString(global->deviceId)).hasMatch());
    QCOMPARE(global->channelCode, QStringLiteral("ABCDEF"));
    QCOMPARE(global->ipv4Address, QStringLiteral("192.168.1.20"));
    QCOMPARE(global->regionCode, QByteArray("000000"));
    QCOMPARE(global->workstationVersion, QByteArray("6.7.1.0"));
    QCOMPARE(global->backendUrl, m_backend->Url());
    // QList compares element by element, so the order of the three managers is part of the check.
    QCOMPARE(OrlemLogicLifeCycleManager::Instance()->GetLogics(),
             (QList<OrlemLogicInterface *>{OrlemGeneralLogicManager::Instance(),
                                           OrlemTcpLogicManager::Instance(),
                                           OrlemHttpLogicManager::Instance()}));

    // The login went out once, with the account and the digest, and signed the connection in.
    waitUntilSignedIn();
    // One path in the list: the login was sent once, and nothing else was called.
    QCOMPARE(m_backend->Paths(), QStringList{"/api/login"});
    QCOMPARE(m_backend->Requests().first().body,
             QByteArray("account=shop01&digest=") + kDigest + "&type=2&extra=");
    // The greeting of the protocol connection carries the same version and device identifier that
    // the global data hold.
    QCOMPARE(m_backend->LastHello(), "HELLO 6.7.1.0 " + global->deviceId);

    // A new identifier at every start.
    const QByteArray firstDeviceId = global->deviceId;
    m_window.reset();
    // Destroying the window has to unregister the logic managers, or the next start would find
    // them in the list already.
    QVERIFY(OrlemLogicLifeCycleManager::Instance()->GetLogics().isEmpty());
    startWindow();
    QVERIFY(global->deviceId != firstDeviceId);

    // After the window is gone, a reconnect result reaches nobody.
    m_window.reset();
    // There is no check after this call. The test passes if nothing breaks, whereas an observer
    // left behind by the destroyed window would be called through a dangling pointer.
    NotifyManager::Instance()->Notify(
        OrlemMessage::ReconnectResult, {},
        QSharedPointer<NotifyParam>::create(OrlemResult::Failure("late")));
    QCoreApplication::processEvents();
}

void TestLinkwatch::addLogKeepsAtMostThousandRows()
{
    startWindow();
    waitUntilSignedIn();
    for (int i = 1; i <= 1000; ++i)
        m_window->AddLog(true, QStringLiteral("line %1").arg(i));
    QCOMPARE(rows().size(), 1000);
    QCOMPARE(rows().last(), QStringLiteral("line 1000"));
    auto *list = m_window->findChild<QListWidget *>("listWidgetLog");
    // The view has followed the newest line down to the end.
    QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());

    m_window->AddLog(false, QStringLiteral("line 1001 失败"));
    QCOMPARE(rows(), QStringList());
    m_window->AddLog(false, QStringLiteral("next"));
    QCOMPARE(rows(), QStringList{"next"});

    // Only failed lines reach Log4Qt, glued to the source location.
    QCOMPARE(log4QtText(), kLog4QtPrefix + "line 1001 失败\n" + kLog4QtPrefix + "next\n");
}

// Follows one outage from loss to recovery. The test times the signals with its own clock, so that
// the duration shown by the window can be checked against a second measurement.
void TestLinkwatch::networkPhaseCountsAndTimesReconnect()
{
    QElapsedTimer clock;
    clock.start();
    QList<qint64> disconnectedAt;
    qint64 connectedAt = -1;
    // The spy and the two handlers are set up before the window starts, so that they see the first
    // connection too.
    QSignalSpy connected(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected);
    QObject context; // ends the recording with this test
    connect(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkDisconnected, &context,
            [&] { disconnectedAt << clock.elapsed(); });
    connect(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected, &context,
            [&] { connectedAt = clock.elapsed(); });

    startWindow();
    Summary summary = parseSummary(m_window->SummaryText());
    QVERIFY(summary.valid);
    // The connect count starts at -1, so that the first connection brings it to 0 and the number
    // then means reconnects: -1, then 0 after the sign-in, then 1 after the outage.
    QCOMPARE(summary.connects, -1);
    QCOMPARE(summary.disconnects, 0);
    QVERIFY(QLocale().toDateTime(summary.start, QLocale::ShortFormat).isValid());

    // The first connection finds the window connected already: it counts and logs nothing.
    waitUntilSignedIn();
    QCOMPARE(connected.size(), 1);
    QCOMPARE(parseSummary(m_window->SummaryText()).connects, 0);
    QCOMPARE(parseSummary(m_window->findChild<QLabel *>("labelResult")->text()).total, 1);

    // Lost, then a refused attempt: one disconnect for the loss, then back.
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
    m_backend->DropProtocolConnections();
    QTRY_COMPARE_WITH_TIMEOUT(disconnectedAt.size(), 1, kSignalTimeoutMs);
    // The back end stays closed until an attempt has failed; the outage line below needs a count
    // of at least 1.
    QTRY_VERIFY_WITH_TIMEOUT(OrlemProtocolManager::Instance()->GetLastOutage().failedAttempts >= 1,
                             kSignalTimeoutMs);
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Welcome);
    // Two in all: the connection at the start and the one after the outage.
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kSignalTimeoutMs);
    // The refused attempt belongs to the same outage and must not be signalled as another loss.
    QCOMPARE(disconnectedAt.size(), 1);

    summary = parseSummary(m_window->SummaryText());
    QCOMPARE(summary.disconnects, 1);
    QCOMPARE(summary.connects, 1);
    // One line for the outage as an event, then the reconnect line.
    QCOMPARE(rows().size(), 2);
    const QRegularExpression outageLine(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 网络中断 .+：\\d{4}-.+ 至 \\d{4}-.+，原因：.+，"
        "重连失败 (\\d+) 次，其中客户端重连等待 (\\d+)ms$");
    const QRegularExpressionMatch outage = outageLine.match(rows().first());
    QVERIFY2(outage.hasMatch(), qPrintable(rows().first()));
    QVERIFY(outage.captured(1).toInt() >= 1);
    // Most of it the client's own waits: 1 s, then 2 s (coarse timers may fire 5 % early).
    QVERIFY(outage.captured(2).toLongLong() >= 2850);
    // The outage line goes to Log4Qt as well, while the reconnect line stays in the window, as the
    // last check shows.
    QVERIFY(log4QtText().contains(kLog4QtPrefix + rows().first()));
    const QRegularExpressionMatch line =
        QRegularExpression("^网络层重连成功，耗时：(\\d+)ms$").match(rows().last());
    QVERIFY2(line.hasMatch(), qPrintable(rows().last()));
    // Not garbage either; the margin only covers the handlers' order within one emission.
    QVERIFY(line.captured(1).toLongLong() < connectedAt - disconnectedAt.at(0) + 1000);
    // The waits are a part of the whole reconnect time, so they can't be longer than it.
    QVERIFY(outage.captured(2).toLongLong() <= line.captured(1).toLongLong());
    QVERIFY(!log4QtText().contains("网络层重连成功"));
}

// A reconnect that fails works like a click on the test button: it starts a test when none runs
// and stops a running one. A reconnect that succeeds leaves the test as it is. The three clicks
// below go through these cases in turn.
void TestLinkwatch::failedReconnectTogglesTest()
{
    startWindow();
    waitUntilSignedIn();
    QPushButton *test = button("pushButtonTest");
    QPushButton *disconnect = button("pushButtonDisconnect");

    // Refused: the failure is logged and starts a test.
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
    disconnect->click();
    QTRY_COMPARE_WITH_TIMEOUT(test->text(), QStringLiteral("停止测试"), kSignalTimeoutMs);
    QCOMPARE(testTimers().size(), 1);
    QCOMPARE(testTimers().first()->interval(), 2000);
    QVERIFY(testTimers().first()->isActive());
    QVERIFY(!testTimers().first()->isSingleShot());
    QCOMPARE(rows().size(), 1);
    const QRegularExpression failure(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d调用重连接口失败，失败原因：后端关闭了连接$");
    QVERIFY2(failure.match(rows().first()).hasMatch(), qPrintable(rows().first()));
    QCOMPARE(log4QtText(), kLog4QtPrefix + rows().first() + "\n");
    // The test start reset the counters of the drop and the refused attempt.
    Summary summary = parseSummary(m_window->SummaryText());
    QCOMPARE(summary.disconnects, 0);
    QCOMPARE(summary.connects, 0);
    QCOMPARE(summary.total, 0);

    // Refused again while testing: the test stops.
    const QPointer<QTimer> timer = testTimers().first();
    disconnect->click();
    QTRY_COMPARE_WITH_TIMEOUT(test->text(), QStringLiteral("测试"), kSignalTimeoutMs);
    QVERIFY(timer.isNull());
    QCOMPARE(testTimers().size(), 0);
    // Neither starting nor stopping the test clears the log: there is one line for each of the two
    // refusals.
    QCOMPARE(rows().size(), 2);

    // A successful reconnect toggles nothing and logs the outage and its time.
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Welcome);
    QSignalSpy connected(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected);
    ReconnectResults results; // registered after the window: told after it
    disconnect->click();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kSignalTimeoutMs);
    // The observer is told after the window, so once it has counted, the window has dealt with the
    // same result and its rows can be checked.
    QTRY_COMPARE_WITH_TIMEOUT(results.count, 1, kSignalTimeoutMs);
    QCOMPARE(test->text(), QStringLiteral("测试"));
    // Two refusals, the outage and the reconnect time make four rows; the outage is at index 2.
    QCOMPARE(rows().size(), 4);
    QVERIFY(rows().at(2).contains(" 网络中断 "));
    QVERIFY(rows().last().startsWith("网络层重连成功，耗时："));
}

// Lets one tick of a real test run through HTTP and follows its five calls on all sides: what the
// back end received, what the monitor signalled, and what the label, the rows and the log show.
void TestLinkwatch::testRunFiresFiveRequestsPerTick()
{
    startWindow();
    waitUntilSignedIn();
    // One call has to fail, so that successes and failures can be told apart in the counts and in
    // the log.
    m_backend->SetStatus("/api/shopinfo", 500);
    // The login is among the requests already, so the tick's requests start at this index.
    const int before = m_backend->Requests().size();
    // Created after the sign-in, so the login's report is not in it.
    QSignalSpy reports(OrlemMonitorNotify::Instance(), &OrlemMonitorNotify::InterfacePerformance);

    QPushButton *test = button("pushButtonTest");
    test->click();
    QCOMPARE(test->text(), QStringLiteral("停止测试"));
    QCOMPARE(testTimers().size(), 1);
    QCOMPARE(testTimers().first()->interval(), 2000);
    // The first tick comes one interval after the click.
    QCoreApplication::processEvents();
    QCOMPARE(m_backend->Requests().size(), before);
    Summary summary = parseSummary(m_window->SummaryText());
    QCOMPARE(summary.total, 0);
    // Reset to 0 and not to -1: the connection is already up, so there is no first connection left
    // to discount.
    QCOMPARE(summary.connects, 0);
    // The label keeps its old text until the next report.
    QCOMPARE(parseSummary(m_window->findChild<QLabel *>("labelResult")->text()).total, 1);

    // The test is stopped as soon as the fifth report is in, well before the next tick, which
    // would add five more calls to every count below.
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 5, kTickTimeoutMs);
    test->click();
    QCOMPARE(test->text(), QStringLiteral("测试"));
    QCOMPARE(testTimers().size(), 0);

    QStringList paths = m_backend->Paths().mid(before);
    paths.sort();
    QStringList expected = kTickPaths;
    expected.sort();
    QCOMPARE(paths, expected);
    for (const FakeBackend::Request &request : m_backend->Requests()) {
        if (request.path == "/api/autologinurl") {
            QCOMPARE(request.query.queryItemValue("code"), QStringLiteral("abc"));
            QCOMPARE(request.query.queryItemValue("host"), QString(kShopHost));
        }
    }
    QStringList names;
    // The first argument of the signal is the interface's name.
    for (const QList<QVariant> &report : reports)
        names << report.at(0).toString();
    names.sort();
    QCOMPARE(names, (QStringList{"GetAutoLoginURL", "GetLumoMenus", "GetServiceCategory",
                                 "GetShopInfo", "GetSubPinsList"}));

    // The label follows the reports and now agrees with the counters: five calls, of which the one
    // answered with status 500 failed.
    summary = parseSummary(m_window->findChild<QLabel *>("labelResult")->text());
    QCOMPARE(summary.total, 5);
    QCOMPARE(summary.succeeded, 4);
    QCOMPARE(summary.failed, 1);
    QCOMPARE(rows().size(), 5);
    const QRegularExpression row("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 接口 (\\w+) "
                                 "调用完成，响应时间\\d+ms, 描述：(.+)$");
    for (const QString &text : rows()) {
        const QRegularExpressionMatch match = row.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        // The description is the HTTP status, so only the row of GetShopInfo may differ.
        QCOMPARE(match.captured(2), match.captured(1) == "GetShopInfo"
                                        ? QStringLiteral("HTTP 500 Internal Server Error")
                                        : QStringLiteral("HTTP 200 OK"));
    }
    // Only the failed call went to Log4Qt.
    const QStringList logged = log4QtText().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(logged.size(), 1);
    QVERIFY(logged.first().startsWith(kLog4QtPrefix));
    QVERIFY(logged.first().contains("接口 GetShopInfo 调用完成"));

    // A new test gets a new timer.
    test->click();
    QCOMPARE(testTimers().size(), 1);
    QVERIFY(testTimers().first()->isActive());
    test->click();
}

// Clearing concerns the list in the window. The label, the counters, the report and the log file
// keep what they have.
void TestLinkwatch::clearKeepsCounters()
{
    startWindow();
    waitUntilSignedIn();
    // Reports a finished call directly, as name, success, time in ms and description, without any
    // network. Other tests use the same way to get exact times.
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetShopInfo", false, 31, "boom");
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetShopInfo", true, 12, "ok");
    const QString label = m_window->findChild<QLabel *>("labelResult")->text();
    // The test's section, but for its duration, which runs on.
    auto runSection = [this] {
        // section() with index 1 gives all that follows the heading, so the creation time and the
        // shown range above it don't take part in the comparison.
        return textReport()
            .section("== 本次测试 ==", 1)
            .remove(QRegularExpression("测试时长：[^\n]*"));
    };
    const QString report = runSection();
    QCOMPARE(rows().size(), 2);

    button("pushButtonClear")->click();
    QCOMPARE(rows(), QStringList());
    QCOMPARE(m_window->findChild<QLabel *>("labelResult")->text(), label);
    QCOMPARE(runSection(), report);
    // The login and the two injected calls make 3; the login and the second call succeeded.
    Summary summary = parseSummary(label);
    QCOMPARE(summary.total, 3);
    QCOMPARE(summary.succeeded, 2);
    QCOMPARE(summary.failed, 1);
    QVERIFY(log4QtText().contains("boom"));
}

// Checks the report's section on the current test line by line, then the file written from the
// same content.
void TestLinkwatch::reportHoldsCountsAndTimes()
{
    startWindow();
    waitUntilSignedIn();
    QPushButton *test = button("pushButtonTest");
    // Started and stopped at once, the test never reaches a tick but leaves the counters at 0, so
    // the login is not in the numbers below.
    test->click(); // resets the counters
    test->click();
    for (int elapsed : {40, 10, 30, 20})
        BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetLumoMenus", true, elapsed,
                                                                 "HTTP 200 OK");
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetShopInfo", false, 5000,
                                                             "Connection refused");

    const QString report = textReport();
    const QStringList lines = report.split('\n');
    QCOMPARE(lines.at(0), QStringLiteral("Linkwatch 网络监控报告"));
    QVERIFY(lines.at(1).startsWith("生成时间："));
    // The current test, as a section of its own after the shown range.
    const int run = lines.indexOf("== 本次测试 ==");
    QVERIFY(run > 0);
    QCOMPARE(lines.at(run + 1), m_window->SummaryText());
    QCOMPARE(lines.at(run + 2), QStringLiteral("网络断开次数：0"));
    QCOMPARE(lines.at(run + 3), QStringLiteral("网络连接次数：0"));
    // The search begins at the heading, so that a table in the part above can't be taken for this
    // one.
    const int table = lines.indexOf(QRegularExpression("^接口 +调用 +成功 +失败 .*"), run);
    QVERIFY(table > run);
    // The four times are 10, 20, 30 and 40 in order. The row shows 10 as the lowest and 40 as the
    // highest; the 20 is a measured value, as the mean would be 25. With a single call all four
    // time columns show its 5000. The columns are compared with their padding.
    QCOMPARE(lines.mid(table + 1, 2),
             (QStringList{"GetLumoMenus     4     4     0       10         20      40       40",
                          "GetShopInfo      1     0     1     5000       5000    5000     5000"}));
    const Summary summary = parseSummary(lines.at(run + 1));
    QCOMPARE(summary.total, 5);
    QCOMPARE(summary.failed, 1);

    const QString path = m_dir->filePath("report.txt");
    QVERIFY(m_window->SaveReport(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll());
    // Compared from the heading on, because the two reports were made at different moments and the
    // lines above it include the creation time.
    QCOMPARE(saved.section("== 本次测试 ==", 1), report.section("== 本次测试 ==", 1));
    QVERIFY(rows().last().endsWith(" 报告已保存到 " + path));

    // The missing folders are not created. The failure is returned and also written to the window
    // and the log.
    QVERIFY(!m_window->SaveReport(m_dir->filePath("missing/folder/report.txt")));
    QVERIFY(rows().last().contains("报告保存失败"));
    QVERIFY(log4QtText().contains("报告保存失败"));
}

// Starts without a settings file: the window has to come up all the same and name everything that
// is missing.
void TestLinkwatch::missingSettingsAreNamed()
{
    QFile::remove(m_dir->filePath("Linkwatch.ini"));
    startWindow();
    // The messages quote the absolute path, so the expected one is built in the same way.
    const QString path = QDir(m_dir->path()).absoluteFilePath("Linkwatch.ini");
    const QStringList lines = rows();
    // One line for the file, six for the settings and one for the login that was not made.
    QCOMPARE(lines.size(), 8);
    const QStringList keys = {"Linkwatch/TestAccount", "Linkwatch/TestPasswordDigest",
                              "Linkwatch/IPv4Address", "Linkwatch/PublicKey",
                              "Linkwatch/ShopHost",    "Workstation/BackendUrl"};
    QVERIFY(lines.at(0).endsWith(QStringLiteral("配置文件 %1 不存在或无法读取").arg(path)));
    // The lines have to come in the order of keys; i + 1 skips the line about the file.
    for (int i = 0; i < keys.size(); ++i)
        QVERIFY2(lines.at(i + 1).contains(
                     QStringLiteral(" 设置 %1 缺失，应为：%2（配置文件 %3）")
                         .arg(keys.at(i), LinkwatchSettings::ExpectedForm(keys.at(i)), path)),
                 qPrintable(lines.at(i + 1)));
    QVERIFY(lines.at(7).endsWith("未进行测试登录：缺少可用的测试账号或密码摘要"));
    QVERIFY(log4QtText().contains("Workstation/BackendUrl"));

    // It runs on: a reconnect has no connection to reopen, and by the time its result is
    // back no login went out.
    button("pushButtonDisconnect")->click();
    // The failed reconnect starts a test here too, as it does when the back end refuses.
    QTRY_COMPARE(button("pushButtonTest")->text(), QStringLiteral("停止测试"));
    QVERIFY(rows().last().endsWith("失败原因：协议连接尚未打开（没有测试登录或没有后端地址）"));
    QVERIFY(m_backend->Requests().isEmpty());
    QCOMPARE(m_backend->HelloCount(), 0);
}

// Drives the digest through every output the test can read, first with a good setting and then
// with a malformed one, and searches them all at the end.
void TestLinkwatch::passwordDigestStaysSecret()
{
    g_messages.clear();
    // Installed before the window starts, so that messages from the start are recorded too.
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    startWindow();
    waitUntilSignedIn();
    // Failed calls and failed lines go to the log file as well, which gives the digest a chance to
    // show up there.
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("StartLogin", false, 3, "HTTP 403");
    m_window->AddLog(false, "a failed line");
    const QString report = textReport();
    QVERIFY(m_window->SaveReport(m_dir->filePath("report.txt")));

    // A malformed digest is named, not shown.
    const QString badDigest = QString(kDigest).toUpper();
    writeSettings(validSettings().replace(kDigest, badDigest));
    // The old window goes before the new one reads the changed file.
    m_window.reset();
    startWindow();
    // Put back before the checks below, which leave the function when they fail and would
    // otherwise leave the recorder installed.
    qInstallMessageHandler(previous);

    // Shows that the digest was really in use; without this the searches below would prove little.
    QVERIFY(m_backend->Requests().first().body.contains(kDigest)); // sent to the back end only
    // The rows are those of the second window and the report is that of the first, while the log
    // file and the messages cover both.
    const QStringList places = {rows().join('\n'), log4QtText(), report, g_messages.join('\n')};
    for (const QString &text : places) {
        // Ignoring the case finds both spellings.
        QVERIFY(!text.contains(kDigest, Qt::CaseInsensitive));
        QVERIFY(!text.contains(badDigest, Qt::CaseInsensitive));
    }
    QVERIFY(rows().join('\n').contains("Linkwatch/TestPasswordDigest 格式不正确"));
}

// Four kinds of broken log configuration, each with the words that the window has to show for it.
void TestLinkwatch::brokenLogConfigLeavesItRunning_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("problem");

    const QByteArray appender = "log4j.rootLogger=INFO, A\n"
                                "log4j.appender.A=org.apache.log4j.FileAppender\n"
                                "log4j.appender.A.layout=org.apache.log4j.PatternLayout\n";
    // logdir refers to itself, so expanding it would never end; the message has to show the cycle.
    QTest::newRow("variable-cycle") << appender + "logdir=${logdir}/x\n"
                                                  "log4j.appender.A.File=${logdir}/broken.log\n"
                                    << "变量循环引用：logdir → logdir";
    QTest::newRow("undefined-variable")
        << appender + "log4j.appender.A.File=${LINKWATCH_UNDEFINED}/broken.log\n"
        << "变量 ${LINKWATCH_UNDEFINED} 没有定义";
    QTest::newRow("unknown-appender")
        << QByteArray("log4j.rootLogger=INFO, A\nlog4j.appender.A=org.example.BrokenAppender\n")
        << "不是已知的 appender";
    // With the fixed seed it is settled once and for all that these bytes are not valid UTF-8, so
    // the expected message can't change from run to run.
    QByteArray random(2048, Qt::Uninitialized);
    QRandomGenerator generator(13); // fixed seed: the same bytes every run
    // The upper bound is exclusive, so the values run from 0 to 255.
    for (char &byte : random)
        byte = char(generator.bounded(256));
    QTest::newRow("random-bytes") << random << "不是 UTF-8 文本";
}

void TestLinkwatch::brokenLogConfigLeavesItRunning()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, problem);
    // init() has already brought the libraries up with a good file in place. The broken one is
    // still noticed because it is there before the window starts.
    QFile config(m_dir->filePath("LogConfig.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(content);
    config.close();

    startWindow();
    // One line says why, and where the file is.
    QCOMPARE(rows().size(), 1);
    QVERIFY2(rows().first().contains(" 日志未配置：") && rows().first().contains(problem) &&
                 rows().first().endsWith(QStringLiteral("（文件 %1）").arg(config.fileName())),
             qPrintable(rows().first()));
    // And the tool works on: it signs in and counts.
    QTRY_VERIFY_WITH_TIMEOUT(parseSummary(m_window->SummaryText()).total == 1, kSignalTimeoutMs);
    QVERIFY(!QFileInfo::exists(m_dir->filePath("broken.log")));
}

// Follows calls and outages into the table, the chart and the history. The table goes by the shown
// range and the counters by the current test, which is why their numbers differ below.
void TestLinkwatch::tableAndChartFollowCalls()
{
    startWindow();
    waitUntilSignedIn();
    const ChartData &chart = m_window->Model().Chart();
    // The calls of one interface share one row, so the row count is the number of different
    // interfaces.
    QCOMPARE(tableRows(), 1); // the start-up login
    const int pointsBefore = chart.PointCount();

    // The table holds the shown range (the last 10 minutes), not only the test.
    button("pushButtonTest")->click();
    for (int elapsed : {40, 10, 30, 20})
        BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetLumoMenus", true, elapsed,
                                                                 "ok");
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetShopInfo", false, 5000, "超时");
    button("pushButtonTest")->click();

    auto rowOf = [&](int row) { return tableRow(row); };
    // The login's row is still there although the test was started anew: that resets the counters,
    // not the range.
    QCOMPARE(tableRows(), 3);
    // Four calls, no failures, the lowest time 10. The rows are in alphabetical order, so a new
    // interface can push the others down, as GetServiceCategory does below.
    QCOMPARE(rowOf(0), (QStringList{"GetLumoMenus", "4", "0", "10", "20", "40", "40", "20"}));
    QCOMPARE(rowOf(1),
             (QStringList{"GetShopInfo", "1", "1", "5000", "5000", "5000", "5000", "5000"}));
    QCOMPARE(rowOf(2).at(0), QStringLiteral("StartLogin"));
    // A call that was never sent is a failure without a time.
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetServiceCategory", false, -1,
                                                             "未配置后端");
    // A time of -1 shows as a dash and must not be taken for a lowest value. The new name sorts
    // before GetShopInfo and so takes over row 1.
    QCOMPARE(rowOf(1), (QStringList{"GetServiceCategory", "1", "1", "-", "-", "-", "-", "-"}));
    // Counted since the test was started: GetShopInfo and GetServiceCategory.
    QCOMPARE(parseSummary(m_window->SummaryText()).failed, 2);

    // A longer range reads the same calls back from the history, aggregated.
    m_window->ShowRange(24 * 60 * 60 * 1000);
    QVERIFY(m_window->findChild<QToolButton *>("toolButtonRange24Hours")->isChecked());
    QCOMPARE(tableRows(), 4);
    QCOMPARE(rowOf(0), (QStringList{"GetLumoMenus", "4", "0", "10", "20", "40", "40", "20"}));
    // Only the name and the two counts are compared here.
    QCOMPARE(rowOf(2).mid(0, 3), (QStringList{"GetShopInfo", "1", "1"}));
    m_window->ShowRange(10 * 60 * 1000);
    QCOMPARE(tableRows(), 4);
    const QAbstractItemModel *table =
        m_window->findChild<QTableView *>("tableWidgetInterfaces")->model();
    // Column 2 holds the failures: the 1 of GetServiceCategory has another colour than the 0 of
    // GetLumoMenus.
    QVERIFY(table->index(1, 2).data(Qt::ForegroundRole) !=
            table->index(0, 2).data(Qt::ForegroundRole));
    // Four, one and one calls: the one without a time is a point as well, and switching the range
    // back and forth has doubled nothing.
    QCOMPARE(chart.PointCount(), pointsBefore + 6);
    // The table's swatch is the chart's colour, one of its own per interface.
    const InterfaceColors &colors = m_window->Model().Colors();
    QCOMPARE(table->index(0, 0).data(Qt::DecorationRole).value<QColor>(),
             colors.ColorFor("GetLumoMenus"));
    QVERIFY(colors.ColorFor("GetLumoMenus") != colors.ColorFor("GetShopInfo"));

    // A drop opens a shaded span, the reconnect closes it.
    emit OrlemNetworkNotify::Instance()->NetworkDisconnected();
    // A second loss without a connection in between belongs to the open span and must not start
    // another. Closing the span keeps it in the chart, so the count stays 1.
    emit OrlemNetworkNotify::Instance()->NetworkDisconnected();
    QCOMPARE(chart.SpanCount(), 1);
    emit OrlemNetworkNotify::Instance()->NetworkConnected();
    QCOMPARE(chart.SpanCount(), 1);
}

// The window has to keep its width whatever its texts are. It must be shown, because the layout
// takes hold only then.
void TestLinkwatch::windowDoesNotWidenItself()
{
    startWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const int width = m_window->width();
    QCOMPARE(width, 632);
    // A summary far longer than the window, and long log lines.
    auto *label = m_window->findChild<QLabel *>("labelResult");
    // Set directly on the label, with 40 characters added at either end, to get a text longer than
    // real counters would give.
    label->setText(QString(40, QChar(0x8c03)) + m_window->SummaryText() +
                   QString(40, QChar(0x7528)));
    for (int i = 0; i < 20; ++i)
        m_window->AddLog(true, QString(300, QChar(0x5ef6)));
    QCoreApplication::processEvents();
    QCOMPARE(m_window->width(), width);
    // A layout forces a window to at least its minimum size, so this has to stay within the first
    // size of 632 x 370 or the window would grow by itself.
    QVERIFY(m_window->minimumSizeHint().width() <= width);
    QVERIFY(m_window->minimumSizeHint().height() <= 370);
}

// Points HOME at an empty folder and asks twice, without and with a Documents folder in it. Both
// answers have to come from the state at the time of the call.
void TestLinkwatch::reportFolderFallsBackToHome()
{
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    // The desktop's own setting of the documents folder is looked up through this variable;
    // without it the search stays below the temporary HOME.
    qunsetenv("XDG_CONFIG_HOME");
    const QString withoutDocuments = ReportFiles::Folder();
    QVERIFY(QDir(home.path()).mkdir("Documents"));
    const QString withDocuments = ReportFiles::Folder();
    // The environment is put back before the comparisons, because a failing one leaves the
    // function at once.
    qputenv("HOME", savedHome);
    if (!savedXdg.isEmpty())
        qputenv("XDG_CONFIG_HOME", savedXdg);
    QCOMPARE(withoutDocuments, home.path());
    QCOMPARE(withDocuments, home.filePath("Documents"));
}

// What one window saw, the next one shows; a damaged file costs one line, not the window.
void TestLinkwatch::historyOutlivesTheWindow()
{
    startWindow();
    waitUntilSignedIn();
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetShopInfo", true, 42, "ok");
    QVERIFY(m_window->SaveReport(m_dir->filePath("report.txt")));
    QVERIFY(textReport().contains("后端地址：" + m_backend->Url().toString()));
    // The first window has to be gone before the second one opens the same history.
    m_window.reset();

    startWindow();
    // The history is read in the background: its line and the range follow the window.
    QTRY_VERIFY2(rows().filter("历史记录：2 次调用、0 次网络断开").size() == 1,
                 qPrintable(rows().join('\n')));
    // The second window's own login falls into the StartLogin row, so there are two rows whether
    // or not it has been reported yet.
    QTRY_COMPARE(tableRows(), 2); // GetShopInfo and the first login
    QCOMPARE(tableRow(0).at(0), QStringLiteral("GetShopInfo"));
    const QString csv = m_dir->filePath("range.csv");
    QVERIFY(m_window->ExportCsv(csv));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray exported = file.readAll();
    // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
    QVERIFY(exported.startsWith("\xEF\xBB\xBF"));
    // Names are quoted and times are not.
    QVERIFY(exported.contains(",\"GetShopInfo\",42,"));
    m_window.reset();

    const QString database = m_dir->filePath("state/Linkwatch.db");
    // SQLite keeps recent changes in these side files. They belong to the old content and must not
    // be there when the damaged file is opened.
    QFile::remove(database + "-wal");
    QFile::remove(database + "-shm");
    QFile damaged(database);
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One byte repeated over the whole file gives no valid database header.
    damaged.write(QByteArray(8192, '\x13'));
    damaged.close();
    startWindow();
    // Checked before the event loop runs, so this is what the start itself wrote. The damaged file
    // is renamed and not deleted, and the line says so.
    QCOMPARE(rows().size(), 1);
    QVERIFY2(rows().first().contains("已损坏") && rows().first().contains("已改名为"),
             qPrintable(rows().first()));
    QVERIFY(log4QtText().contains(rows().first()));
    // It runs on, and the new file records.
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetLumoMenus", true, 9, "ok");
    QVERIFY(parseSummary(m_window->SummaryText()).total >= 1);
    QVERIFY(m_window->Model().History().CallCount() >= 1);
}

void TestLinkwatch::rangeSwitches_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("click") << "click";
    // What a screen reader or a GUI test tool does through the accessibility interface.
    QTest::newRow("accessible-toggle") << "toggle";
    QTest::newRow("accessible-press") << "press";
    QTest::newRow("shortcut") << "shortcut";
}

// Whichever way a range is chosen, the model, the button and its accessible state have to agree
// afterwards.
void TestLinkwatch::rangeSwitches()
{
    QFETCH(QString, how);
    startWindow();
    m_window->show();
    // Key presses reach a shortcut only in an active window, so being exposed is not enough here.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    const QStringList names = {"toolButtonRange10Minutes", "toolButtonRange1Hour",
                               "toolButtonRange24Hours", "toolButtonRange7Days",
                               "toolButtonRange30Days"};
    // Longest first, so that every button switches away from another range.
    for (int i = names.size() - 1; i >= 0; --i) {
        auto *range = m_window->findChild<QToolButton *>(names.at(i));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(range);
        QVERIFY(accessible && accessible->actionInterface());
        if (how == "click")
            range->click();
        else if (how == "toggle")
            accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        else if (how == "press")
            accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        else
            QTest::keySequence(m_window.get(), QKeySequence(QStringLiteral("Ctrl+%1").arg(i + 1)));
        QCOMPARE(m_window->Model().RangeMs(), Linkwatch::RangesMs().at(i));
        QVERIFY(range->isChecked());
        QVERIFY(accessible->state().checked);
    }
}

// Checks that the window can be used by keyboard and screen reader: names for the controls, keys
// for the main actions and a sensible Tab order.
void TestLinkwatch::controlsHaveNamesAndKeys()
{
    startWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    for (QWidget *widget : m_window->findChildren<QWidget *>()) {
        // Skips what is hidden and what can't take the focus. Buttons are checked even without
        // focus, as they can still be pressed through the accessibility interface.
        if (!widget->isVisibleTo(m_window.get()) ||
            (widget->focusPolicy() == Qt::NoFocus && !qobject_cast<QAbstractButton *>(widget)))
            continue;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(accessible);
        QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(),
                 qPrintable(widget->objectName() + " " + widget->metaObject()->className()));
    }
    // The main actions have keys, whatever their texts become.
    QTest::keySequence(m_window.get(), QKeySequence("Ctrl+T"));
    QCOMPARE(button("pushButtonTest")->text(), QStringLiteral("停止测试"));
    QTest::keySequence(m_window.get(), QKeySequence("Ctrl+T"));
    QCOMPARE(button("pushButtonTest")->text(), QStringLiteral("测试"));
    m_window->AddLog(true, "a line");
    QTest::keySequence(m_window.get(), QKeySequence("Ctrl+L"));
    QCOMPARE(rows(), QStringList());
    // Tab goes along the top row, then the log, the table and the bottom row.
    QStringList order;
    QWidget *at = button("pushButtonTest");
    // The focus chain is a ring through all widgets, so the walk ends where it began. The limit of
    // 200 keeps a ring that misses the first button from looping for ever.
    do {
        order << at->objectName();
        at = at->nextInFocusChain();
    } while (at != button("pushButtonTest") && order.size() < 200);
    // The chain also contains containers and Qt's inner widgets; the name prefixes leave the
    // controls that matter here.
    order = order.filter(QRegularExpression("^(pushButton|toolButton|listWidget|tableWidget)"));
    QCOMPARE(order,
             (QStringList{"pushButtonTest", "pushButtonDisconnect", "toolButtonRange10Minutes",
                          "toolButtonRange1Hour", "toolButtonRange24Hours", "toolButtonRange7Days",
                          "toolButtonRange30Days", "pushButtonExportCsv", "listWidgetLog",
                          "tableWidgetInterfaces", "pushButtonClear", "pushButtonSaveLog"}));
}

// At 632 x 370 the chart has at least half of the splitter, with a whole test in the table: the
// table scrolls rather than taking the chart's room.
void TestLinkwatch::chartHasRoomAtTheFirstSize()
{
    startWindow();
    // Eight different names give eight rows. A report of the real login would fall into the
    // StartLogin row and add none.
    for (const char *name : {"StartLogin", "GetSubPinsList", "GetLumoMenus", "GetShopInfo",
                             "GetServiceCategory", "GetAutoLoginURL", "Extra1", "Extra2"})
        BrowserMonitorSystem::Instance()->OnInterfacePerformance(name, true, 50, "ok");
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QCOMPARE(m_window->size(), QSize(632, 370));
    QCoreApplication::processEvents();
    auto *splitter = m_window->findChild<QSplitter *>("splitterMain");
    auto *chart = m_window->findChild<QWidget *>("chartResponseTime");
    auto *table = m_window->findChild<QTableView *>("tableWidgetInterfaces");
    // Doubling the chart's height avoids the rounding of an integer division by 2.
    QVERIFY2(2 * chart->height() >= splitter->height(),
             qPrintable(QStringLiteral("%1 of %2").arg(chart->height()).arg(splitter->height())));
    // At least the header and one full row stay visible.
    QVERIFY(table->height() >=
            table->horizontalHeader()->height() + table->verticalHeader()->defaultSectionSize());
    // A scroll range above 0 means that the rows don't all fit, so the table really does scroll.
    QVERIFY(table->verticalScrollBar()->maximum() > 0);
}

// The next start shows the window as it was left, and every interface in the colour it had,
// whatever order the interfaces come in.
void TestLinkwatch::layoutAndColoursOutliveTheWindow()
{
    startWindow();
    for (const char *name : {"GetShopInfo", "StartLogin", "GetLumoMenus"})
        BrowserMonitorSystem::Instance()->OnInterfacePerformance(name, true, 20, "ok");
    const InterfaceColors &colors = m_window->Model().Colors();
    // Copied now, because colors refers into the first window, which is destroyed below.
    const QVector<QColor> before = {colors.ColorFor("GetShopInfo"), colors.ColorFor("StartLogin"),
                                    colors.ColorFor("GetLumoMenus")};
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->resize(900, 600);
    auto *splitter = m_window->findChild<QSplitter *>("splitterMain");
    // The window system may carry out the resize later, so the splitter is set only once the new
    // size is there.
    QTRY_COMPARE(m_window->size(), QSize(900, 600));
    // The three parts add up to the splitter's height: 150 for the log, the handle, and the rest
    // for the lower pane.
    splitter->setSizes({150, splitter->height() - 150 - splitter->handleWidth()});
    // Read back instead of assumed, as the splitter may adjust what it was asked for.
    const QList<int> sizes = splitter->sizes();
    m_window.reset();
    QFile::remove(m_dir->filePath("state/Linkwatch.db")); // the colours are kept on their own

    startWindow();
    // GetLumoMenus came third before and comes first now. Colours handed out afresh in order of
    // arrival would give it the colour of GetShopInfo.
    BrowserMonitorSystem::Instance()->OnInterfacePerformance("GetLumoMenus", true, 20, "ok");
    const InterfaceColors &again = m_window->Model().Colors();
    QCOMPARE((QVector<QColor>{again.ColorFor("GetShopInfo"), again.ColorFor("StartLogin"),
                              again.ColorFor("GetLumoMenus")}),
             before);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Nothing has resized this second window, so the size and the splitter positions can only come
    // from what the first one saved.
    QCOMPARE(m_window->size(), QSize(900, 600));
    QCOMPARE(m_window->findChild<QSplitter *>("splitterMain")->sizes(), sizes);
}

// Creates the application object that widgets need and runs the test functions. The .moc file
// included after it is needed because the class with Q_OBJECT is declared in a .cpp file, and it
// has to come after that class.
QTEST_MAIN(TestLinkwatch)
#include "tst_linkwatch.moc"
