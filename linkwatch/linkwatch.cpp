/*
 * The main window: it passes what the client library reports to the monitoring model and shows the
 * model's state in the log, chart, table and summary. A finished call arrives in
 * OnInterfacePerformance, which records it, logs it and renews the summary; the model's
 * ChartChanged then redraws the chart and the table. The test button drives a timer whose ticks
 * send calls, and their results take that same path. Reports and CSV files are left to
 * ReportFiles, which logs through AddLog. OpenHistory is a separate step after construction, and
 * the destructor closes the model.
 */
#include "linkwatch.h"

#include "interfacetablemodel.h"
#include "reportfiles.h"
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
#include <QHeaderView>
#include <QLocale>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int kMaxLogRows = 1000;
constexpr int kTestIntervalMs = 2000;
// The log's share of the splitter at the first start and at the least, in rows of the log.
constexpr int kLogFirstRows = 2;
constexpr int kLogRowPaddingPx = 4; // a list row's margins around its text
// The 10-minute table loses calls as time goes on without new ones.
constexpr int kTableRefreshMs = 5000;
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;
// In the order of the buttons in buttonGroupRange, as the constructor makes each button's id its
// index here: id 2 is one day, 86,400,000 ms. A new range needs a button in the same place.
const qint64 kRangesMs[] = {10 * kMinuteMs, kHourMs, kDayMs, 7 * kDayMs, 30 * kDayMs};

// Source location glued in front of every line that goes to Log4Qt.
const char kLogModule[] = "linkwatch";
// Fixed text like the names around it: it is the same for every caller of AddLog and does not
// follow the code.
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

// ms counts from the epoch; the text is in local time, so it can be compared with the one from
// now().
QString timeOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QLatin1String(kLineTimeFormat));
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
    // Handed over once; later changes to the same objects are announced with DataChanged.
    ui->chartResponseTime->SetData(&m_model.Chart(), &m_model.Colors());
    m_table = new InterfaceTableModel(m_model, this);
    ui->tableWidgetInterfaces->setModel(m_table);
    InterfaceTableModel::SetUpView(ui->tableWidgetInterfaces);
    // The pane's resizes reach eventFilter, which fits the table; m_table has to exist by then.
    ui->widgetChartPane->installEventFilter(this);
    for (int i = 0; i < static_cast<int>(std::size(kRangesMs)); ++i)
        ui->buttonGroupRange->setId(ui->buttonGroupRange->buttons().at(i), i);
    // When the window grows, the first pane keeps its height and the second takes the extra space.
    ui->splitterMain->setStretchFactor(0, 0);
    ui->splitterMain->setStretchFactor(1, 1);

    // Undone in the destructor, so that no message reaches a window that is gone.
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
        // Asked from the model instead of simply switched off: the chart may change while a range
        // load is still pending, and the loading state has to stay on.
        ui->chartResponseTime->SetLoading(m_model.RangeLoadPending());
        ui->chartResponseTime->DataChanged();
        RefreshTable();
    });

    m_files = new ReportFiles(
        m_model, m_settings, [this](bool ok, const QString &line) { AddLog(ok, line); }, this);
    connect(ui->pushButtonSaveLog, &QPushButton::clicked, this,
            [this] { m_files->AskAndSaveReport(this, Run()); });
    connect(ui->pushButtonClear, &QPushButton::clicked, ui->listWidgetLog, &QListWidget::clear);
    connect(ui->pushButtonTest, &QPushButton::clicked, this, &Linkwatch::ToggleTest);
    connect(ui->pushButtonDisconnect, &QPushButton::clicked, this,
            [] { OrlemProtocolManager::Instance()->ResetConnect(); });
    connect(ui->pushButtonExportCsv, &QPushButton::clicked, this,
            [this] { m_files->AskAndExportCsv(this); });
    // Toggled, not clicked: a keyboard, a screen reader's "toggle" and a click all switch.
    connect(ui->buttonGroupRange, &QButtonGroup::idToggled, this, &Linkwatch::OnRangeToggled);

    auto *tableTimer = new QTimer(ui->tableWidgetInterfaces);
    tableTimer->setInterval(kTableRefreshMs);
    connect(tableTimer, &QTimer::timeout, this, &Linkwatch::RefreshTable);
    tableTimer->start();

    // At the first start a few rows of log, the rest for the chart and the table.
    m_layout = new WindowLayout(this, ui->splitterMain, StateFolder::Path());
    m_layout->Restore(ui->listWidgetLog->minimumHeight());
}

// The body runs before the members are destroyed, so ui and m_model are still whole for saving the
// layout and closing the model.
Linkwatch::~Linkwatch()
{
    m_layout->Save();
    m_model.Close();
    NotifyManager::Instance()->RemoveAllMessage(this);
    // The logic managers were registered for this window.
    OrlemLogicLifeCycleManager::Instance()->Clear();
}

// Call it once: a second call would connect HistoryNote again and log each note twice. The
// connection comes before the opening so that notes sent meanwhile are not lost.
void Linkwatch::OpenHistory()
{
    // What the history holds follows from the background as HistoryNote lines.
    connect(&m_model, &MonitoringModel::HistoryNote, this, &Linkwatch::AddLog);
    // A function and not a value, so the model gets the last outage as it stands when it asks.
    m_model.SetOutageSource([] { return OrlemProtocolManager::Instance()->GetLastOutage(); });
    const QString note = m_model.OpenHistory(StateFolder::Path());
    if (!note.isEmpty())
        AddLog(false, note);
    RefreshTable();
}

bool Linkwatch::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only watched, never swallowed: it goes on to the base class either way.
    if (watched == ui->widgetChartPane && event->type() == QEvent::Resize)
        FitTable();
    return QMainWindow::eventFilter(watched, event);
}

// Depends on both the row count and the pane's height, so it runs after each table refresh and
// after each resize of the pane.
void Linkwatch::FitTable()
{
    InterfaceTableModel::FitView(ui->tableWidgetInterfaces, m_table->rowCount(),
                                 ui->widgetChartPane->height());
}

// The list gets every line, Log4Qt only those with ok false. Events worth keeping are therefore
// passed as false even when they are no failure, as OnReconnected does.
void Linkwatch::AddLog(bool ok, const QString &text)
{
    if (!ok) {
        const QString location = QStringLiteral("%1[%2] %3")
                                     .arg(QLatin1String(kLogModule))
                                     .arg(kLogLine)
                                     .arg(QLatin1String(kLogFunction));
        // The text is appended after the arg() calls, so a "%1" inside it is not taken for a
        // placeholder.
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
    // Row 1001 empties the whole list, itself included, and the view starts again from nothing.
    if (ui->listWidgetLog->count() > kMaxLogRows)
        ui->listWidgetLog->clear();
}

void Linkwatch::OnNotify(int messageId, QSharedPointer<NotifyParam> first,
                         QSharedPointer<NotifyParam> second)
{
    Q_UNUSED(first)
    if (messageId != OrlemMessage::ReconnectResult || !second)
        return;
    // The outcome is in the second parameter; a successful reconnect needs nothing here, as
    // OnReconnected logs it from the model's signal.
    const OrlemResult result = second->GetResult();
    if (result.IsSuccess())
        return;
    AddLog(false,
           QStringLiteral("%1调用重连接口失败，失败原因：%2").arg(now(), result.GetErrorText()));
    // Goes through the button and so through ToggleTest, which keeps the session, the timer and
    // the button's text in step.
    ui->pushButtonTest->click();
}

QString Linkwatch::SummaryText() const
{
    const QString start = QLocale().toString(m_model.SessionStart(), QLocale::ShortFormat);
    // Failures are derived, not counted apart: 12 calls with 10 succeeded give 2 failed.
    const int total = m_model.TotalCalls();
    const int succeeded = m_model.SucceededCalls();
    return QStringLiteral("%1到现在，共调用%2个接口，成功%3，失败%4。网络断开%5次，连接%6次。")
        .arg(start, QString::number(total), QString::number(succeeded),
             QString::number(total - succeeded), QString::number(m_model.DisconnectCount()),
             QString::number(m_model.ConnectCount()));
}

// Runs after a finished call, so a disconnect counted in between shows up with the next call.
void Linkwatch::UpdateSummary()
{
    ui->labelResult->setText(SummaryText());
}

void Linkwatch::RefreshTable()
{
    // Before the fit, which reads the new row count.
    m_table->Refresh();
    FitTable();
}

void Linkwatch::ToggleTest()
{
    // m_idle, the timer and the button's text change together: m_testTimer exists exactly while a
    // test runs. The session is reset before the timer starts, so the first tick, 2 s later,
    // already counts in the new one.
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
    // Stops further ticks, but calls already sent may still finish; OnInterfacePerformance stays
    // connected and records them.
    delete m_testTimer;
    m_testTimer = nullptr;
    ui->pushButtonTest->setText(uiText("测试"));
}

// Sends five calls per tick, 150 a minute at the 2 s interval. Return values are not used: times
// and outcomes come in through OnInterfacePerformance.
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
    // In the list only; the outage line above is the one that also goes to Log4Qt.
    AppendRow(QStringLiteral("网络层重连成功，耗时：%1ms").arg(reconnectMs));
}

void Linkwatch::OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                       const QString &description)
{
    // Recorded first, because UpdateSummary reads the totals back from the model and this call has
    // to be in them.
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
    // An hour is index 1 and checks button 1. A range not in the list gives -1, for which the
    // group has no button, so nothing changes.
    if (QAbstractButton *button = ui->buttonGroupRange->button(RangesMs().indexOf(rangeMs)))
        button->setChecked(true); // switches through OnRangeToggled
}

void Linkwatch::OnRangeToggled(int id, bool checked)
{
    // The button going off sends the signal too, and is ignored. Comparing with the current range
    // avoids loading the same one again.
    if (!checked || id < 0 || id >= RangesMs().size() || m_model.RangeMs() == RangesMs().at(id))
        return;
    m_model.SetRange(RangesMs().at(id));
    RefreshTable();
}

// A snapshot at the time of the call: a test still running is passed on as such, with the summary
// so far.
LinkwatchReport::TestRun Linkwatch::Run() const
{
    return ReportFiles::RunOf(m_model, SummaryText(), !m_idle);
}

LinkwatchReport::Content Linkwatch::ReportContent()
{
    return m_files->Content(Run());
}

// Writes to the given path without a dialog, unlike the save button; ExportCsv does the same for
// its button.
bool Linkwatch::SaveReport(const QString &path)
{
    return m_files->SaveReport(path, Run());
}

bool Linkwatch::ExportCsv(const QString &path)
{
    return m_files->ExportCsv(path);
}
