#include "linkwatch.h"

#include "linkwatchreport.h"
#include "responsetimechart.h"

#include <browsermonitorsystem.h>
#include <log4qt/logger.h>
#include <log4qt/propertyconfigurator.h>
#include <notifymanager.h>
#include <orlemauthoritylogic.h>
#include <orlemgenerallogicmanager.h>
#include <orlemglobaldata.h>
#include <orlemhttplogicmanager.h>
#include <orleminfoslogic.h>
#include <orlemlogiclifecyclemanager.h>
#include <orlemloginlogic.h>
#include <orlemmessage.h>
#include <orlemmonitornotify.h>
#include <orlemnetworknotify.h>
#include <orlempassportlogic.h>
#include <orlemprotocolmanager.h>
#include <orlemservicetcplogic.h>
#include <orlemshoplocallogic.h>
#include <orlemtcplogicmanager.h>
#include <superdir.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr int kWindowWidth = 632;
constexpr int kWindowHeight = 370;
constexpr int kLayoutSpacing = 6;
constexpr int kLayoutMargin = 11;
constexpr int kSpacerWidth = 40;
constexpr int kSpacerHeight = 20;
constexpr int kMaxLogRows = 1000;
constexpr int kTestIntervalMs = 2000;
constexpr int kDeviceIdChars = 16;
constexpr int kMedianPercent = 50;
constexpr int kTailPercent = 95;
constexpr int kTableMinimumRows = 2;
const QColor kFailureTextColor(200, 30, 30);

// Source location glued in front of every line that goes to Log4Qt.
const char kLogModule[] = "linkwatch";
constexpr int kLogLine = 154;
const char kLogFunction[] = "Linkwatch::AddLog";
const char kLoggerName[] = "main";
const char kLogConfigFile[] = "LogConfig.conf";

const char kUiContext[] = "LinkwatchClass";
const char kLineTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
const char kReportNameTimeFormat[] = "yyyyMMdd-HHmmss";

const char kTestAccountType[] = "2";
const char kAutoLoginCode[] = "abc";
const char kChannelCode[] = "ABCDEF";
const char kRegionCode[] = "000000";
const char kWorkstationVersion[] = "6.7.1.0";

QString now()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kLineTimeFormat));
}

QString uiText(const char *text)
{
    return QApplication::translate(kUiContext, text, nullptr);
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Columns of the per-interface table.
enum Column
{
    ColumnName,
    ColumnCalls,
    ColumnFailures,
    ColumnMin,
    ColumnMedian,
    ColumnP95,
    ColumnMax,
    ColumnLast,
    ColumnCount
};
} // namespace

Linkwatch::Linkwatch(QWidget *parent) : QMainWindow(parent, Qt::WindowFlags())
{
    SetupUi();
    m_startTime = QDateTime::currentDateTime();
    m_settings = LinkwatchSettings::Load(SuperDir().GetConfigDirEx() +
                                         QLatin1String(LinkwatchSettings::FileName));

    OrlemGlobalData *global = OrlemGlobalData::Instance();
    global->publicKey = m_settings.publicKey;
    global->deviceId =
        QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5)
            .toHex()
            .left(kDeviceIdChars);
    global->channelCode = QLatin1String(kChannelCode);
    global->ipv4Address = m_settings.ipv4Address;
    global->regionCode = kRegionCode;
    global->workstationVersion = kWorkstationVersion;
    global->backendUrl = m_settings.backendUrl;

    NotifyManager::Instance()->AddObserver(this, {OrlemMessage::ReconnectResult});

    OrlemLogicLifeCycleManager *lifeCycle = OrlemLogicLifeCycleManager::Instance();
    lifeCycle->AddLogic(OrlemGeneralLogicManager::Instance());
    lifeCycle->AddLogic(OrlemTcpLogicManager::Instance());
    lifeCycle->AddLogic(OrlemHttpLogicManager::Instance());

    connect(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkDisconnected, this,
            &Linkwatch::OnNetworkDisconnected);
    connect(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected, this,
            &Linkwatch::OnNetworkConnected);
    connect(OrlemMonitorNotify::Instance(), &OrlemMonitorNotify::InterfacePerformance, this,
            &Linkwatch::OnInterfacePerformance);

    // Without an account there is nothing to sign in with.
    if (m_settings.CanLogin()) {
        OrlemTcpLogicManager::Instance()->GetLoginLogic()->StartLogin(
            m_settings.account, m_settings.passwordDigest, kTestAccountType, QByteArray());
    }

    const QString logConfig = SuperDir().GetConfigDirEx() + QLatin1String(kLogConfigFile);
    QString logProblem;
    if (!Log4Qt::PropertyConfigurator::configure(logConfig, &logProblem) && !logProblem.isEmpty())
        AddLog(false, QStringLiteral("%1 日志未配置：%2（文件 %3）")
                          .arg(now(), logProblem, QDir::toNativeSeparators(logConfig)));

    // Logged once logging is configured, so that the problems reach Log4Qt as well.
    for (const QString &problem : qAsConst(m_settings.problems))
        AddLog(false, QStringLiteral("%1 %2").arg(now(), problem));
    if (!m_settings.CanLogin())
        AddLog(false, QStringLiteral("%1 未进行测试登录：缺少可用的测试账号或密码摘要").arg(now()));

    connect(pushButtonSaveLog, &QPushButton::clicked, this, &Linkwatch::OnSaveReportClicked);
    connect(pushButtonClear, &QPushButton::clicked, this, [this] { listWidgetLog->clear(); });
    connect(pushButtonTest, &QPushButton::clicked, this, &Linkwatch::ToggleTest);
    connect(pushButtonDisconnect, &QPushButton::clicked, this,
            [] { OrlemProtocolManager::Instance()->ResetConnect(); });
}

Linkwatch::~Linkwatch()
{
    NotifyManager::Instance()->RemoveAllMessage(this);
    OrlemLogicLifeCycleManager::Instance()->Clear();
}

void Linkwatch::SetupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("LinkwatchClass"));
    resize(kWindowWidth, kWindowHeight);

    centralWidget = new QWidget(this);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    centralWidget->setLayoutDirection(Qt::LeftToRight);
    verticalLayout = new QVBoxLayout(centralWidget);
    verticalLayout->setSpacing(kLayoutSpacing);
    verticalLayout->setContentsMargins(kLayoutMargin, kLayoutMargin, kLayoutMargin, kLayoutMargin);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(kLayoutSpacing);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));

    pushButtonTest = new QPushButton(centralWidget);
    pushButtonTest->setObjectName(QStringLiteral("pushButtonTest"));
    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setHorizontalStretch(0);
    fixed.setVerticalStretch(0);
    fixed.setHeightForWidth(pushButtonTest->sizePolicy().hasHeightForWidth());
    pushButtonTest->setSizePolicy(fixed);
    horizontalLayout->addWidget(pushButtonTest);

    horizontalSpacer =
        new QSpacerItem(kSpacerWidth, kSpacerHeight, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);

    pushButtonDisconnect = new QPushButton(centralWidget);
    pushButtonDisconnect->setObjectName(QStringLiteral("pushButtonDisconnect"));
    horizontalLayout->addWidget(pushButtonDisconnect);
    verticalLayout->addLayout(horizontalLayout);

    listWidgetLog = new QListWidget(centralWidget);
    listWidgetLog->setObjectName(QStringLiteral("listWidgetLog"));
    // One-line rows of one height: adding a row costs the same at 10 rows as at 1000.
    listWidgetLog->setUniformItemSizes(true);
    verticalLayout->addWidget(listWidgetLog);

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setSpacing(kLayoutSpacing);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    labelResult = new QLabel(centralWidget);
    labelResult->setObjectName(QStringLiteral("labelResult"));
    QSizePolicy expanding(QSizePolicy::Expanding, QSizePolicy::Preferred);
    expanding.setHorizontalStretch(0);
    expanding.setVerticalStretch(0);
    expanding.setHeightForWidth(labelResult->sizePolicy().hasHeightForWidth());
    labelResult->setSizePolicy(expanding);
    // Wraps rather than widening the window as the counts grow.
    labelResult->setWordWrap(true);
    horizontalLayout_2->addWidget(labelResult);

    pushButtonClear = new QPushButton(centralWidget);
    pushButtonClear->setObjectName(QStringLiteral("pushButtonClear"));
    horizontalLayout_2->addWidget(pushButtonClear);

    pushButtonSaveLog = new QPushButton(centralWidget);
    pushButtonSaveLog->setObjectName(QStringLiteral("pushButtonSaveLog"));
    fixed.setHeightForWidth(pushButtonSaveLog->sizePolicy().hasHeightForWidth());
    pushButtonSaveLog->setSizePolicy(fixed);
    horizontalLayout_2->addWidget(pushButtonSaveLog);
    verticalLayout->addLayout(horizontalLayout_2);

    chartResponseTime = new ResponseTimeChart(centralWidget);
    chartResponseTime->setObjectName(QStringLiteral("chartResponseTime"));
    verticalLayout->addWidget(chartResponseTime);

    tableWidgetInterfaces = new QTableWidget(0, ColumnCount, centralWidget);
    tableWidgetInterfaces->setObjectName(QStringLiteral("tableWidgetInterfaces"));
    tableWidgetInterfaces->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableWidgetInterfaces->setSelectionMode(QAbstractItemView::NoSelection);
    tableWidgetInterfaces->setFocusPolicy(Qt::NoFocus);
    tableWidgetInterfaces->verticalHeader()->hide();
    tableWidgetInterfaces->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    tableWidgetInterfaces->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tableWidgetInterfaces->horizontalHeader()->setSectionResizeMode(ColumnName,
                                                                    QHeaderView::Stretch);
    tableWidgetInterfaces->setMinimumHeight(TableHeight(kTableMinimumRows));
    tableWidgetInterfaces->setMaximumHeight(TableHeight(kTableMinimumRows));
    verticalLayout->addWidget(tableWidgetInterfaces);

    setCentralWidget(centralWidget);
    RetranslateUi();
    QMetaObject::connectSlotsByName(this);
}

void Linkwatch::RetranslateUi()
{
    setWindowTitle(uiText("网络监控"));
    pushButtonTest->setText(uiText("测试"));
    pushButtonDisconnect->setText(uiText("网络抖动"));
    labelResult->setText(QString());
    pushButtonClear->setText(uiText("清除日志"));
    pushButtonSaveLog->setText(uiText("保存报告"));
    tableWidgetInterfaces->setHorizontalHeaderLabels(
        {uiText("接口"), uiText("调用"), uiText("失败"), uiText("最短 ms"), uiText("中位数 ms"),
         uiText("P95 ms"), uiText("最长 ms"), uiText("最近 ms")});
}

void Linkwatch::AddLog(bool ok, const QString &text)
{
    if (!ok) {
        const QString location = QStringLiteral("%1[%2] %3")
                                     .arg(QLatin1String(kLogModule))
                                     .arg(kLogLine)
                                     .arg(QLatin1String(kLogFunction));
        Log4Qt::Logger::logger(QLatin1String(kLoggerName))->info(location + text);
    }
    AppendRow(text);
}

void Linkwatch::AppendRow(const QString &text)
{
    auto *item = new QListWidgetItem(text);
    item->setToolTip(text); // the whole line, where the view cuts it off
    listWidgetLog->insertItem(listWidgetLog->count(), item);
    listWidgetLog->scrollToBottom();
    if (listWidgetLog->count() > kMaxLogRows)
        listWidgetLog->clear();
}

void Linkwatch::OnNotify(int messageId, QSharedPointer<NotifyParam> first,
                         QSharedPointer<NotifyParam> second)
{
    Q_UNUSED(first)
    if (messageId != OrlemMessage::ReconnectResult || !second)
        return;
    const OrlemResult result = second->GetResult();
    if (result.IsSuccess())
        return;
    AddLog(false,
           QStringLiteral("%1调用重连接口失败，失败原因：%2").arg(now(), result.GetErrorText()));
    pushButtonTest->click();
}

QString Linkwatch::SummaryText() const
{
    const QString start = QLocale().toString(m_startTime, QLocale::ShortFormat);
    return QStringLiteral("%1到现在，共调用%2个接口，成功%3，失败%4。网络断开%5次，连接%6次。")
        .arg(start, QString::number(m_totalCalls), QString::number(m_succeededCalls),
             QString::number(m_totalCalls - m_succeededCalls), QString::number(m_disconnectCount),
             QString::number(m_connectCount));
}

QString Linkwatch::BuildReport() const
{
    return LinkwatchReport::Build(QDateTime::currentDateTime(), SummaryText(), m_disconnectCount,
                                  m_connectCount, m_statistics);
}

bool Linkwatch::SaveReport(const QString &path)
{
    QSaveFile file(path);
    const bool saved =
        file.open(QIODevice::WriteOnly) && file.write(BuildReport().toUtf8()) >= 0 && file.commit();
    if (saved)
        AddLog(true,
               QStringLiteral("%1 报告已保存到 %2").arg(now(), QDir::toNativeSeparators(path)));
    else
        AddLog(false, QStringLiteral("%1 报告保存失败：%2（%3）")
                          .arg(now(), QDir::toNativeSeparators(path), file.errorString()));
    return saved;
}

int Linkwatch::TableHeight(int rows) const
{
    return tableWidgetInterfaces->horizontalHeader()->sizeHint().height() +
           rows * tableWidgetInterfaces->verticalHeader()->defaultSectionSize() +
           2 * tableWidgetInterfaces->frameWidth();
}

QString Linkwatch::ReportFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void Linkwatch::ResetStatistics()
{
    m_disconnectCount = 0;
    m_connectCount = 0;
    m_statistics.clear();
    m_totalCalls = 0;
    m_succeededCalls = 0;
    m_startTime = QDateTime::currentDateTime();
}

void Linkwatch::UpdateSummary()
{
    labelResult->setText(SummaryText());
    UpdateInterfaceTable();
}

void Linkwatch::UpdateInterfaceTable()
{
    tableWidgetInterfaces->setRowCount(m_statistics.size());
    // As tall as its rows: the log and the chart share the rest.
    tableWidgetInterfaces->setMaximumHeight(
        TableHeight(std::max(kTableMinimumRows, static_cast<int>(m_statistics.size()))));
    int row = 0;
    for (auto it = m_statistics.constBegin(); it != m_statistics.constEnd(); ++it, ++row) {
        const CallStatistics &calls = it.value();
        const QString texts[ColumnCount] = {it.key(),
                                            QString::number(calls.Calls()),
                                            QString::number(calls.Failures()),
                                            QString::number(calls.MinMs()),
                                            QString::number(calls.PercentileMs(kMedianPercent)),
                                            QString::number(calls.PercentileMs(kTailPercent)),
                                            QString::number(calls.MaxMs()),
                                            QString::number(calls.LastMs())};
        for (int column = 0; column < ColumnCount; ++column) {
            QTableWidgetItem *item = tableWidgetInterfaces->item(row, column);
            if (!item) {
                item = new QTableWidgetItem;
                if (column != ColumnName)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                tableWidgetInterfaces->setItem(row, column, item);
            }
            item->setText(texts[column]);
        }
        QPixmap swatch(fontMetrics().height() / 2, fontMetrics().height() / 2);
        swatch.fill(chartResponseTime->ColorFor(it.key()));
        tableWidgetInterfaces->item(row, ColumnName)->setIcon(QIcon(swatch));
        const QBrush normal = palette().brush(QPalette::Text);
        tableWidgetInterfaces->item(row, ColumnFailures)
            ->setForeground(calls.Failures() > 0 ? QBrush(kFailureTextColor) : normal);
        tableWidgetInterfaces->item(row, ColumnLast)
            ->setForeground(calls.LastSucceeded() ? normal : QBrush(kFailureTextColor));
    }
}

void Linkwatch::ToggleTest()
{
    if (m_idle) {
        pushButtonTest->setText(uiText("停止测试"));
        ResetStatistics();
        m_idle = false;
        if (!m_testTimer) {
            m_testTimer = new QTimer(this);
            m_testTimer->setInterval(kTestIntervalMs);
            connect(m_testTimer, &QTimer::timeout, this, &Linkwatch::TestTick);
        }
        m_testTimer->start();
        return;
    }
    m_idle = true;
    m_testTimer->stop();
    delete m_testTimer;
    m_testTimer = nullptr;
    pushButtonTest->setText(uiText("测试"));
}

void Linkwatch::TestTick()
{
    OrlemTcpLogicManager *tcp = OrlemTcpLogicManager::Instance();
    tcp->GetAuthorityLogic()->GetSubPinsList();
    tcp->GetOrlemInfos()->GetLumoMenus();
    tcp->GetOrlemShopLocalLogic()->GetShopInfo();
    tcp->GetServiceLogic()->GetServiceCategory();
    OrlemGeneralLogicManager::Instance()->passportLogic->GetAutoLoginURL(
        QLatin1String(kAutoLoginCode), m_settings.shopHost);
}

void Linkwatch::OnNetworkDisconnected()
{
    ++m_disconnectCount;
    chartResponseTime->SetConnected(false, nowMs());
    if (m_connected) {
        m_reconnectClock.start();
        m_connected = false;
    }
}

void Linkwatch::OnNetworkConnected()
{
    ++m_connectCount;
    chartResponseTime->SetConnected(true, nowMs());
    if (!m_connected) {
        // The client's own waits between attempts are part of the time; say how much.
        AppendRow(QStringLiteral("网络层重连成功，耗时：%1ms（其中客户端重连等待 %2ms）")
                      .arg(m_reconnectClock.elapsed())
                      .arg(OrlemProtocolManager::Instance()->GetReconnectBackoffMs()));
        m_connected = true;
    }
}

void Linkwatch::OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                       const QString &description)
{
    m_statistics[name].Add(elapsedMs, success);
    chartResponseTime->AddCall(name, success, elapsedMs, nowMs());
    ++m_totalCalls;
    if (success)
        ++m_succeededCalls;
    // One arg() pass: a name or description holding "%3" must not be filled in again.
    AddLog(success, QStringLiteral("%1 接口 %2 调用完成，响应时间%3ms, 描述：%4")
                        .arg(now(), name, QString::number(elapsedMs), description));
    UpdateSummary();
}

void Linkwatch::OnSaveReportClicked()
{
    const QString defaultName =
        QStringLiteral("Linkwatch-report-%1.txt")
            .arg(QDateTime::currentDateTime().toString(QLatin1String(kReportNameTimeFormat)));
    const QString path = QFileDialog::getSaveFileName(this, uiText("保存报告"),
                                                      QDir(ReportFolder()).filePath(defaultName),
                                                      uiText("文本文件 (*.txt)"));
    if (!path.isEmpty())
        SaveReport(path);
}
