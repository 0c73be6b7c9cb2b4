#include "linkwatch.h"

#include "interfacetablemodel.h"
#include "statefolder.h"
#include "ui_linkwatch.h"
#include "windowlayout.h"

#include <log4qt/logger.h>
#include <notifymanager.h>
#include <orlemauthoritylogic.h>
#include <orlemgenerallogicmanager.h>
#include <orleminfoslogic.h>
#include <orlemlogiclifecyclemanager.h>
#include <orlemmessage.h>
#include <orlemmonitornotify.h>
#include <orlemnetworknotify.h>
#include <orlempassportlogic.h>
#include <orlemprotocolmanager.h>
#include <orlemservicetcplogic.h>
#include <orlemshoplocallogic.h>
#include <orlemtcplogicmanager.h>

#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLocale>
#include <QSaveFile>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int kMaxLogRows = 1000;
constexpr int kTestIntervalMs = 2000;
// The interface table: at least a row, at most a whole test and the login, and never more than
// this share of its pane, so that the chart keeps the rest (the table scrolls).
constexpr int kTableMinimumRows = 1;
constexpr int kTableShownRows = 6;
constexpr int kTablePaneShareDivisor = 4;
// The log's share of the splitter at the first start and at the least, in rows of the log.
constexpr int kLogFirstRows = 2;
constexpr int kLogRowPaddingPx = 4; // a list row's margins around its text
// The 10-minute table loses calls as time goes on without new ones.
constexpr int kTableRefreshMs = 5000;
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;
const qint64 kRangesMs[] = {10 * kMinuteMs, kHourMs, kDayMs, 7 * kDayMs, 30 * kDayMs};
const char kFileNameTimeFormat[] = "yyyyMMdd-HHmmss";

// Source location glued in front of every line that goes to Log4Qt.
const char kLogModule[] = "linkwatch";
constexpr int kLogLine = 154;
const char kLogFunction[] = "Linkwatch::AddLog";
const char kLoggerName[] = "main";

const char kUiContext[] = "LinkwatchClass";
const char kLineTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
const char kAutoLoginCode[] = "abc";

QString now()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kLineTimeFormat));
}

QString uiText(const char *text)
{
    return QCoreApplication::translate(kUiContext, text, nullptr);
}

QString timeOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QLatin1String(kLineTimeFormat));
}

QString stamped(const char *name, const char *suffix)
{
    return QStringLiteral("%1-%2.%3")
        .arg(QLatin1String(name),
             QDateTime::currentDateTime().toString(QLatin1String(kFileNameTimeFormat)),
             QLatin1String(suffix));
}
} // namespace

Linkwatch::Linkwatch(const LinkwatchSettings &settings, QWidget *parent)
    : QMainWindow(parent, Qt::WindowFlags()), ui(std::make_unique<Ui::LinkwatchClass>()),
      m_settings(settings)
{
    ui->setupUi(this);
    // Two rows of log at the least (the scroll area's own minimum is taller): the chart needs room.
    ui->listWidgetLog->setMinimumHeight(kLogFirstRows *
                                            (fontMetrics().height() + kLogRowPaddingPx) +
                                        2 * ui->listWidgetLog->frameWidth());
    ui->chartResponseTime->SetData(&m_model.Chart(), &m_model.Colors());
    m_table = new InterfaceTableModel(m_model, this);
    ui->tableWidgetInterfaces->setModel(m_table);
    QHeaderView *header = ui->tableWidgetInterfaces->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(InterfaceTableModel::ColumnName, QHeaderView::Stretch);
    ui->tableWidgetInterfaces->verticalHeader()->setMinimumSectionSize(fontMetrics().height());
    ui->tableWidgetInterfaces->verticalHeader()->setDefaultSectionSize(fontMetrics().height());
    ui->tableWidgetInterfaces->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    ui->widgetChartPane->installEventFilter(this);
    for (int i = 0; i < static_cast<int>(std::size(kRangesMs)); ++i)
        ui->buttonGroupRange->setId(ui->buttonGroupRange->buttons().at(i), i);
    ui->splitterMain->setStretchFactor(0, 0);
    ui->splitterMain->setStretchFactor(1, 1);

    NotifyManager::Instance()->AddObserver(this, {OrlemMessage::ReconnectResult});
    connect(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkDisconnected, this, [this] {
        m_model.RecordDisconnect(OrlemProtocolManager::Instance()->GetLastOutage());
    });
    connect(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected, this,
            [this] { m_model.RecordConnect(OrlemProtocolManager::Instance()->GetLastOutage()); });
    connect(OrlemMonitorNotify::Instance(), &OrlemMonitorNotify::InterfacePerformance, this,
            &Linkwatch::OnInterfacePerformance);
    connect(&m_model, &MonitoringModel::Reconnected, this, &Linkwatch::OnReconnected);
    connect(&m_model, &MonitoringModel::RangeLoading, ui->chartResponseTime,
            [this] { ui->chartResponseTime->SetLoading(true); });
    connect(&m_model, &MonitoringModel::ChartChanged, this, [this] {
        ui->chartResponseTime->SetLoading(m_model.RangeLoadPending());
        ui->chartResponseTime->DataChanged();
        RefreshTable();
    });

    connect(ui->pushButtonSaveLog, &QPushButton::clicked, this, &Linkwatch::OnSaveReportClicked);
    connect(ui->pushButtonClear, &QPushButton::clicked, ui->listWidgetLog, &QListWidget::clear);
    connect(ui->pushButtonTest, &QPushButton::clicked, this, &Linkwatch::ToggleTest);
    connect(ui->pushButtonDisconnect, &QPushButton::clicked, this,
            [] { OrlemProtocolManager::Instance()->ResetConnect(); });
    connect(ui->pushButtonExportCsv, &QPushButton::clicked, this, &Linkwatch::OnExportCsvClicked);
    // Toggled, not clicked: a keyboard, a screen reader's "toggle" and a click all switch.
    connect(ui->buttonGroupRange, &QButtonGroup::idToggled, this, &Linkwatch::OnRangeToggled);

    // Keys of their own, not mnemonics: the buttons' texts stay as they are, and a button's
    // shortcut would go with its next setText().
    const std::pair<QAbstractButton *, const char *> keys[] = {
        {ui->pushButtonTest, "Ctrl+T"},           {ui->pushButtonDisconnect, "Ctrl+D"},
        {ui->toolButtonRange10Minutes, "Ctrl+1"}, {ui->toolButtonRange1Hour, "Ctrl+2"},
        {ui->toolButtonRange24Hours, "Ctrl+3"},   {ui->toolButtonRange7Days, "Ctrl+4"},
        {ui->toolButtonRange30Days, "Ctrl+5"},    {ui->pushButtonExportCsv, "Ctrl+E"},
        {ui->pushButtonClear, "Ctrl+L"},          {ui->pushButtonSaveLog, "Ctrl+S"}};
    for (const auto &[button, key] : keys) {
        auto *shortcut = new QShortcut(QKeySequence(QLatin1String(key)), button);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, button, &QAbstractButton::click);
    }

    auto *tableTimer = new QTimer(ui->tableWidgetInterfaces);
    tableTimer->setInterval(kTableRefreshMs);
    connect(tableTimer, &QTimer::timeout, this, &Linkwatch::RefreshTable);
    tableTimer->start();

    m_layout = new WindowLayout(this, ui->splitterMain, StateFolder::Path());
    if (!m_layout->Restore())
        SetFirstSizes();
}

Linkwatch::~Linkwatch()
{
    m_layout->Save();
    m_model.Close();
    NotifyManager::Instance()->RemoveAllMessage(this);
    // The logic managers were registered for this window.
    OrlemLogicLifeCycleManager::Instance()->Clear();
}

void Linkwatch::OpenHistory()
{
    // What the history holds follows from the background as HistoryNote lines.
    connect(&m_model, &MonitoringModel::HistoryNote, this, &Linkwatch::AddLog);
    m_model.SetOutageSource([] { return OrlemProtocolManager::Instance()->GetLastOutage(); });
    const QString note = m_model.OpenHistory(StateFolder::Path());
    if (!note.isEmpty())
        AddLog(false, note);
    RefreshTable();
}

void Linkwatch::SetFirstSizes()
{
    // A few rows of log, the rest for the chart and the table.
    ui->verticalLayout->activate();
    const int log = ui->listWidgetLog->minimumHeight();
    const int rest = ui->splitterMain->height() - ui->splitterMain->handleWidth() - log;
    ui->splitterMain->setSizes({log, std::max(rest, log)});
}

bool Linkwatch::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->widgetChartPane && event->type() == QEvent::Resize)
        FitTable();
    return QMainWindow::eventFilter(watched, event);
}

void Linkwatch::FitTable()
{
    QTableView *table = ui->tableWidgetInterfaces;
    auto heightOf = [table](int rows) {
        return table->horizontalHeader()->sizeHint().height() +
               rows * table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth();
    };
    const int rows = std::clamp(m_table->rowCount(), kTableMinimumRows, kTableShownRows);
    const int share = ui->widgetChartPane->height() / kTablePaneShareDivisor;
    table->setMinimumHeight(heightOf(kTableMinimumRows));
    table->setMaximumHeight(std::max(heightOf(kTableMinimumRows), std::min(heightOf(rows), share)));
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
    ui->listWidgetLog->insertItem(ui->listWidgetLog->count(), item);
    ui->listWidgetLog->scrollToBottom();
    if (ui->listWidgetLog->count() > kMaxLogRows)
        ui->listWidgetLog->clear();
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
    ui->pushButtonTest->click();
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

void Linkwatch::UpdateSummary()
{
    ui->labelResult->setText(SummaryText());
}

void Linkwatch::RefreshTable()
{
    m_table->Refresh();
    FitTable();
}

void Linkwatch::ToggleTest()
{
    if (m_idle) {
        ui->pushButtonTest->setText(uiText("停止测试"));
        m_model.ResetSession();
        m_idle = false;
        m_testTimer = new QTimer(this);
        m_testTimer->setInterval(kTestIntervalMs);
        connect(m_testTimer, &QTimer::timeout, this, &Linkwatch::TestTick);
        m_testTimer->start();
        return;
    }
    m_idle = true;
    m_model.EndSession();
    delete m_testTimer;
    m_testTimer = nullptr;
    ui->pushButtonTest->setText(uiText("测试"));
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

void Linkwatch::OnReconnected(const OutageRecord &outage, qint64 reconnectMs)
{
    // The outage as an event, in the log view and in Log4Qt; the client's own waits between
    // attempts are part of its time, so it says how much.
    AddLog(false,
           QStringLiteral("%1 网络中断 %2：%3 至 %4，原因：%5，重连失败 %6 次，"
                          "其中客户端重连等待 %7ms")
               .arg(now(), LinkwatchReport::DurationText(outage.durationMs), timeOf(outage.startMs),
                    timeOf(outage.endMs), outage.reason, QString::number(outage.attempts),
                    QString::number(OrlemProtocolManager::Instance()->GetReconnectBackoffMs())));
    AppendRow(QStringLiteral("网络层重连成功，耗时：%1ms").arg(reconnectMs));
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

QVector<qint64> Linkwatch::RangesMs()
{
    return QVector<qint64>(std::begin(kRangesMs), std::end(kRangesMs));
}

void Linkwatch::ShowRange(qint64 rangeMs)
{
    if (QAbstractButton *button = ui->buttonGroupRange->button(RangesMs().indexOf(rangeMs)))
        button->setChecked(true); // switches through OnRangeToggled
}

void Linkwatch::OnRangeToggled(int id, bool checked)
{
    if (!checked || id < 0 || id >= RangesMs().size() || m_model.RangeMs() == RangesMs().at(id))
        return;
    m_model.SetRange(RangesMs().at(id));
    RefreshTable();
}

LinkwatchReport::Content Linkwatch::ReportContent()
{
    LinkwatchReport::Content content;
    content.generatedAt = QDateTime::currentDateTime();
    content.backendUrl = m_settings.backendUrl.toString(QUrl::RemoveUserInfo);
    content.rangeMs = m_model.RangeMs();
    content.rangeEnd = content.generatedAt;
    content.rangeStart = content.generatedAt.addMSecs(-content.rangeMs);
    content.figures = m_model.RangeFigures();
    content.outages = m_model.RangeOutages();
    const MonitoringModel::StorageFigures storage = m_model.Storage();
    content.storeNotes = LinkwatchReport::StorageNotes(
        storage.droppedRows, storage.trimmedCalls, storage.trimmedOutages, storage.writesFailing);
    content.colors = &m_model.Colors();
    content.chartPng = LinkwatchReport::ChartPng(m_model.Chart(), m_model.Colors());
    LinkwatchReport::TestRun &run = content.run;
    run.summary = SummaryText();
    run.disconnects = m_model.DisconnectCount();
    run.connects = m_model.ConnectCount();
    run.statistics = m_model.Statistics();
    run.start = m_model.SessionStart();
    run.end = m_model.SessionEnd();
    run.running = !m_idle;
    run.outages =
        QVector<OutageRecord>(m_model.SessionOutages().begin(), m_model.SessionOutages().end());
    return content;
}

bool Linkwatch::SaveReport(const QString &path)
{
    const LinkwatchReport::Content content = ReportContent();
    const bool text = path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive);
    const QString report = text ? LinkwatchReport::Text(content) : LinkwatchReport::Html(content);
    QSaveFile file(path);
    const bool saved =
        file.open(QIODevice::WriteOnly) && file.write(report.toUtf8()) >= 0 && file.commit();
    if (saved)
        AddLog(true,
               QStringLiteral("%1 报告已保存到 %2").arg(now(), QDir::toNativeSeparators(path)));
    else
        AddLog(false, QStringLiteral("%1 报告保存失败：%2（%3）")
                          .arg(now(), QDir::toNativeSeparators(path), file.errorString()));
    return saved;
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

QString Linkwatch::ReportFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void Linkwatch::OnExportCsvClicked()
{
    const QString path = QFileDialog::getSaveFileName(
        this, uiText("导出CSV"), QDir(ReportFolder()).filePath(stamped("Linkwatch", "csv")),
        uiText("CSV 文件 (*.csv)"));
    if (!path.isEmpty())
        ExportCsv(path);
}

void Linkwatch::OnSaveReportClicked()
{
    const QString html = uiText("HTML 报告 (*.html)");
    const QString text = uiText("文本报告 (*.txt)");
    QString filter = html;
    QString path = QFileDialog::getSaveFileName(
        this, uiText("保存报告"),
        QDir(ReportFolder()).filePath(stamped("Linkwatch-report", "html")),
        html + QStringLiteral(";;") + text, &filter);
    if (path.isEmpty())
        return;
    // The chosen type decides where the name does not.
    const QString suffix = filter == text ? QStringLiteral(".txt") : QStringLiteral(".html");
    if (QFileInfo(path).suffix().isEmpty())
        path += suffix;
    else if (filter == text && !path.endsWith(suffix, Qt::CaseInsensitive))
        path =
            QFileInfo(path).path() + QLatin1Char('/') + QFileInfo(path).completeBaseName() + suffix;
    SaveReport(path);
}
