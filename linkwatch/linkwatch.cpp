#include "linkwatch.h"

#include "linkwatchreport.h"
#include "responsetimechart.h"
#include "statefolder.h"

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
#include <QButtonGroup>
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
#include <QSettings>
#include <QSpacerItem>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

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
constexpr int kTableMinimumRows = 2;
// Rows the interface table shows at the first size: the five of a test and the login.
constexpr int kTableShownRows = 6;
// The log's share of the splitter at the first start and at the least, in rows of the log.
constexpr int kLogFirstRows = 2;
constexpr int kLogRowPaddingPx = 4; // a list row's margins around its text
constexpr int kSplitterRest = 1000; // the chart pane takes the rest
// The 10-minute table loses calls as time goes on without new ones.
constexpr int kTableRefreshMs = 5000;
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;
const char kLayoutFile[] = "LinkwatchWindow.ini";
constexpr int kLayoutSaveDelayMs = 1000;
const char kGeometryKey[] = "Window/Geometry";
const char kSplitterKey[] = "Window/Splitter";
const char kCsvNameTimeFormat[] = "yyyyMMdd-HHmmss";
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

struct RangeButton
{
    qint64 rangeMs;
    const char *objectName;
    const char *text;
};
const RangeButton kRangeButtons[] = {
    {10 * kMinuteMs, "toolButtonRange10Minutes", "10分钟"},
    {kHourMs, "toolButtonRange1Hour", "1小时"},
    {kDayMs, "toolButtonRange24Hours", "24小时"},
    {7 * kDayMs, "toolButtonRange7Days", "7天"},
    {30 * kDayMs, "toolButtonRange30Days", "30天"},
};

QString durationText(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    if (seconds < 60)
        return QStringLiteral("%1.%2 秒").arg(seconds).arg((ms % 1000) / 100);
    if (seconds < 3600)
        return QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 小时 %2 分").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

QString timeOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QLatin1String(kLineTimeFormat));
}
} // namespace

Linkwatch::Linkwatch(QWidget *parent) : QMainWindow(parent, Qt::WindowFlags())
{
    SetupUi();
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

    // The history: what earlier runs saw, shown in the chart and the table.
    connect(&m_model, &MonitoringModel::HistoryNote, this, &Linkwatch::AddLog);
    m_model.SetOutageSource([] { return OrlemProtocolManager::Instance()->GetLastOutage(); });
    const QString historyNote = m_model.OpenHistory(StateFolder::Path());
    if (!historyNote.isEmpty())
        AddLog(false, historyNote);
    connect(&m_model, &MonitoringModel::ChartChanged, chartResponseTime,
            &ResponseTimeChart::DataChanged);
    m_tableTimer = new QTimer(tableWidgetInterfaces);
    m_tableTimer->setInterval(kTableRefreshMs);
    connect(m_tableTimer, &QTimer::timeout, this, &Linkwatch::UpdateInterfaceTable);
    m_tableTimer->start();
    UpdateInterfaceTable();

    connect(pushButtonSaveLog, &QPushButton::clicked, this, &Linkwatch::OnSaveReportClicked);
    connect(pushButtonClear, &QPushButton::clicked, this, [this] { listWidgetLog->clear(); });
    connect(pushButtonTest, &QPushButton::clicked, this, &Linkwatch::ToggleTest);
    connect(pushButtonDisconnect, &QPushButton::clicked, this,
            [] { OrlemProtocolManager::Instance()->ResetConnect(); });
    connect(pushButtonExportCsv, &QPushButton::clicked, this, &Linkwatch::OnExportCsvClicked);
    connect(buttonGroupRange, &QButtonGroup::idClicked, this,
            [this](int id) { ShowRange(RangesMs().value(id)); });
    RestoreLayout();
    m_layoutTimer = new QTimer(splitterMain);
    m_layoutTimer->setSingleShot(true);
    m_layoutTimer->setInterval(kLayoutSaveDelayMs);
    connect(m_layoutTimer, &QTimer::timeout, this, &Linkwatch::SaveLayout);
    connect(splitterMain, &QSplitter::splitterMoved, m_layoutTimer,
            static_cast<void (QTimer::*)()>(&QTimer::start));
}

void Linkwatch::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (m_layoutTimer && isVisible())
        m_layoutTimer->start();
}

Linkwatch::~Linkwatch()
{
    SaveLayout();
    m_model.Close();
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

    // The shown range, then the export of it.
    buttonGroupRange = new QButtonGroup(centralWidget);
    buttonGroupRange->setExclusive(true);
    for (int i = 0; i < static_cast<int>(std::size(kRangeButtons)); ++i) {
        auto *range = new QToolButton(centralWidget);
        range->setObjectName(QLatin1String(kRangeButtons[i].objectName));
        range->setCheckable(true);
        range->setChecked(i == 0);
        buttonGroupRange->addButton(range, i);
        horizontalLayout->addWidget(range);
    }
    pushButtonExportCsv = new QPushButton(centralWidget);
    pushButtonExportCsv->setObjectName(QStringLiteral("pushButtonExportCsv"));
    horizontalLayout->addWidget(pushButtonExportCsv);
    verticalLayout->addLayout(horizontalLayout);

    splitterMain = new QSplitter(Qt::Vertical, centralWidget);
    splitterMain->setObjectName(QStringLiteral("splitterMain"));
    splitterMain->setChildrenCollapsible(false);
    splitterMain->setHandleWidth(kLayoutSpacing);
    verticalLayout->addWidget(splitterMain);

    listWidgetLog = new QListWidget(splitterMain);
    listWidgetLog->setObjectName(QStringLiteral("listWidgetLog"));
    // One-line rows of one height: adding a row costs the same at 10 rows as at 1000.
    listWidgetLog->setUniformItemSizes(true);
    // Two rows at the least (the scroll area's own minimum is taller): the chart needs the room.
    listWidgetLog->setMinimumHeight(kLogFirstRows * (fontMetrics().height() + kLogRowPaddingPx) +
                                    2 * listWidgetLog->frameWidth());
    splitterMain->addWidget(listWidgetLog);

    widgetChartPane = new QWidget(splitterMain);
    widgetChartPane->setObjectName(QStringLiteral("widgetChartPane"));
    auto *chartLayout = new QVBoxLayout(widgetChartPane);
    chartLayout->setObjectName(QStringLiteral("verticalLayoutChart"));
    chartLayout->setContentsMargins(0, 0, 0, 0);
    chartLayout->setSpacing(kLayoutSpacing / 2);
    splitterMain->addWidget(widgetChartPane);
    splitterMain->setStretchFactor(0, 0);
    splitterMain->setStretchFactor(1, 1);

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

    chartResponseTime = new ResponseTimeChart(widgetChartPane);
    chartResponseTime->setObjectName(QStringLiteral("chartResponseTime"));
    chartResponseTime->SetData(&m_model.Chart());
    chartLayout->addWidget(chartResponseTime, 1);

    tableWidgetInterfaces = new QTableWidget(0, ColumnCount, widgetChartPane);
    tableWidgetInterfaces->setObjectName(QStringLiteral("tableWidgetInterfaces"));
    tableWidgetInterfaces->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableWidgetInterfaces->setSelectionMode(QAbstractItemView::NoSelection);
    tableWidgetInterfaces->setFocusPolicy(Qt::NoFocus);
    tableWidgetInterfaces->verticalHeader()->hide();
    // Compact rows: at the first size the table shows a whole test and the chart stays legible.
    tableWidgetInterfaces->verticalHeader()->setMinimumSectionSize(fontMetrics().height());
    tableWidgetInterfaces->verticalHeader()->setDefaultSectionSize(fontMetrics().height());
    tableWidgetInterfaces->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableWidgetInterfaces->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tableWidgetInterfaces->horizontalHeader()->setSectionResizeMode(ColumnName,
                                                                    QHeaderView::Stretch);
    tableWidgetInterfaces->setMinimumHeight(TableHeight(kTableMinimumRows));
    tableWidgetInterfaces->setMaximumHeight(TableHeight(kTableMinimumRows));
    tableWidgetInterfaces->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    chartLayout->addWidget(tableWidgetInterfaces);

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
    for (int i = 0; i < static_cast<int>(std::size(kRangeButtons)); ++i)
        buttonGroupRange->button(i)->setText(uiText(kRangeButtons[i].text));
    pushButtonExportCsv->setText(uiText("导出CSV"));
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
    const QString start = QLocale().toString(m_model.SessionStart(), QLocale::ShortFormat);
    const int total = m_model.TotalCalls();
    const int succeeded = m_model.SucceededCalls();
    return QStringLiteral("%1到现在，共调用%2个接口，成功%3，失败%4。网络断开%5次，连接%6次。")
        .arg(start, QString::number(total), QString::number(succeeded),
             QString::number(total - succeeded), QString::number(m_model.DisconnectCount()),
             QString::number(m_model.ConnectCount()));
}

QString Linkwatch::BuildReport() const
{
    const QDateTime generatedAt = QDateTime::currentDateTime();
    LinkwatchReport::TestRun run;
    run.backendUrl = m_settings.backendUrl.toString(QUrl::RemoveUserInfo);
    run.start = m_model.SessionStart();
    run.end = m_model.SessionEnd();
    run.running = !m_idle;
    run.outages =
        QVector<OutageRecord>(m_model.SessionOutages().begin(), m_model.SessionOutages().end());
    return LinkwatchReport::Build(generatedAt, SummaryText(), m_model.DisconnectCount(),
                                  m_model.ConnectCount(), m_model.Statistics(), run);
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

bool Linkwatch::ExportCsv(const QString &path)
{
    QSaveFile file(path);
    const bool saved = file.open(QIODevice::WriteOnly) && m_model.ExportCsv(&file) && file.commit();
    if (saved)
        AddLog(true,
               QStringLiteral("%1 CSV 已导出到 %2").arg(now(), QDir::toNativeSeparators(path)));
    else
        AddLog(false, QStringLiteral("%1 CSV 导出失败：%2（%3）")
                          .arg(now(), QDir::toNativeSeparators(path), file.errorString()));
    return saved;
}

QVector<qint64> Linkwatch::RangesMs()
{
    QVector<qint64> ranges;
    for (const RangeButton &button : kRangeButtons)
        ranges << button.rangeMs;
    return ranges;
}

void Linkwatch::ShowRange(qint64 rangeMs)
{
    const int index = RangesMs().indexOf(rangeMs);
    if (index < 0)
        return;
    buttonGroupRange->button(index)->setChecked(true);
    m_model.SetRange(rangeMs);
    UpdateInterfaceTable();
}

void Linkwatch::RestoreLayout()
{
    const QSettings layout(StateFolder::Path() + QLatin1String(kLayoutFile), QSettings::IniFormat);
    const QByteArray splitter = layout.value(QLatin1String(kSplitterKey)).toByteArray();
    if (splitter.isEmpty() || !splitterMain->restoreState(splitter)) {
        // First start: a few rows of log, the rest for the chart and the table.
        const int logHeight = listWidgetLog->minimumHeight();
        verticalLayout->activate();
        const int rest = splitterMain->height() - splitterMain->handleWidth() - logHeight;
        splitterMain->setSizes({logHeight, std::max(rest, kSplitterRest)});
    }
    const QByteArray geometry = layout.value(QLatin1String(kGeometryKey)).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
}

void Linkwatch::SaveLayout() const
{
    QDir().mkpath(StateFolder::Path());
    QSettings layout(StateFolder::Path() + QLatin1String(kLayoutFile), QSettings::IniFormat);
    layout.setValue(QLatin1String(kGeometryKey), saveGeometry());
    layout.setValue(QLatin1String(kSplitterKey), splitterMain->saveState());
    layout.sync();
}

QString Linkwatch::ReportFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void Linkwatch::ResetStatistics()
{
    m_model.ResetSession();
}

void Linkwatch::UpdateSummary()
{
    labelResult->setText(SummaryText());
    UpdateInterfaceTable();
}

void Linkwatch::UpdateInterfaceTable()
{
    // The figures of the shown range, from the history and this run.
    const QVector<ChartData::Figures> figures = m_model.RangeFigures();
    const int rows = figures.size();
    tableWidgetInterfaces->setRowCount(rows);
    // As tall as its rows, up to a whole test: the chart takes the rest.
    tableWidgetInterfaces->setMaximumHeight(
        TableHeight(std::clamp(rows, kTableMinimumRows, kTableShownRows)));
    const QString none = QStringLiteral("-");
    for (int row = 0; row < rows; ++row) {
        const ChartData::Figures &calls = figures.at(row);
        auto timed = [&](int ms) { return calls.timed > 0 ? QString::number(ms) : none; };
        const QString texts[ColumnCount] = {
            calls.name,
            QString::number(calls.calls),
            QString::number(calls.failures),
            timed(calls.minMs),
            timed(calls.medianMs),
            timed(calls.p95Ms),
            timed(calls.maxMs),
            calls.hasLast && calls.lastMs >= 0 ? QString::number(calls.lastMs) : none};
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
        swatch.fill(calls.color);
        tableWidgetInterfaces->item(row, ColumnName)->setIcon(QIcon(swatch));
        const QBrush normal = palette().brush(QPalette::Text);
        tableWidgetInterfaces->item(row, ColumnFailures)
            ->setForeground(calls.failures > 0 ? QBrush(kFailureTextColor) : normal);
        tableWidgetInterfaces->item(row, ColumnLast)
            ->setForeground(!calls.hasLast || calls.lastSucceeded ? normal
                                                                  : QBrush(kFailureTextColor));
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
    m_model.EndSession();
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
    m_model.RecordDisconnect(OrlemProtocolManager::Instance()->GetLastOutage());
    if (m_connected) {
        m_reconnectClock.start();
        m_connected = false;
    }
}

void Linkwatch::OnNetworkConnected()
{
    const std::optional<OutageRecord> outage =
        m_model.RecordConnect(OrlemProtocolManager::Instance()->GetLastOutage());
    if (outage) {
        // The outage as an event, in the log view and in Log4Qt.
        AddLog(false,
               QStringLiteral("%1 网络中断 %2：%3 至 %4，原因：%5，重连失败 %6 次")
                   .arg(now(), durationText(outage->durationMs), timeOf(outage->startMs),
                        timeOf(outage->endMs), outage->reason, QString::number(outage->attempts)));
    }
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
    m_model.RecordCall(name, success, elapsedMs, description);
    // One arg() pass: a name or description holding "%3" must not be filled in again.
    AddLog(success, QStringLiteral("%1 接口 %2 调用完成，响应时间%3ms, 描述：%4")
                        .arg(now(), name, QString::number(elapsedMs), description));
    UpdateSummary();
}

void Linkwatch::OnExportCsvClicked()
{
    const QString defaultName =
        QStringLiteral("Linkwatch-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QLatin1String(kCsvNameTimeFormat)));
    const QString path = QFileDialog::getSaveFileName(this, uiText("导出CSV"),
                                                      QDir(ReportFolder()).filePath(defaultName),
                                                      uiText("CSV 文件 (*.csv)"));
    if (!path.isEmpty())
        ExportCsv(path);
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
