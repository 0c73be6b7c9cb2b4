#pragma once

#include "linkwatchreport.h"
#include "linkwatchsettings.h"
#include "monitoringmodel.h"

#include <observerbase.h>

#include <QMainWindow>

#include <memory>

namespace Ui {
class LinkwatchClass;
}
class InterfaceTableModel;
class ReportFiles;
class QTimer;
class WindowLayout;

// The network monitor window: logs the calls that the workstation libraries report, counts
// disconnects and connects, shows the reconnect time and runs the periodic test. What it shows
// lives in MonitoringModel; LinkwatchStartup brings the libraries up around it.
class Linkwatch : public QMainWindow, public ObserverBase
{
    Q_OBJECT

public:
    explicit Linkwatch(const LinkwatchSettings &settings, QWidget *parent = nullptr);
    ~Linkwatch() override;

    // Opens the history in the state folder and says in the log how it is.
    void OpenHistory();
    void AddLog(bool ok, const QString &text);
    void OnNotify(int messageId, QSharedPointer<NotifyParam> first,
                  QSharedPointer<NotifyParam> second) override;

    // The summary line for the current counters, as the window shows it.
    QString SummaryText() const;
    // What a saved report holds: the shown range with its history, and the current test.
    LinkwatchReport::Content ReportContent();
    // Writes the report as HTML or, for a ".txt" path, as plain text.
    bool SaveReport(const QString &path);
    // Writes the shown range's calls and outages as CSV.
    bool ExportCsv(const QString &path);
    // The ranges the chart and the table can show, shortest first.
    static QVector<qint64> RangesMs();
    void ShowRange(qint64 rangeMs);
    MonitoringModel &Model() { return m_model; }

private:
    void AppendRow(const QString &text);
    void UpdateSummary();
    void RefreshTable();
    void FitTable();
    void ToggleTest();
    void TestTick();
    void OnReconnected(const OutageRecord &outage, qint64 reconnectMs);
    void OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                const QString &description);
    void OnRangeToggled(int id, bool checked);
    LinkwatchReport::TestRun Run() const;
    bool eventFilter(QObject *watched, QEvent *event) override;

    std::unique_ptr<Ui::LinkwatchClass> ui;
    LinkwatchSettings m_settings;
    MonitoringModel m_model;
    InterfaceTableModel *m_table = nullptr;
    WindowLayout *m_layout = nullptr;
    ReportFiles *m_files = nullptr;
    QTimer *m_testTimer = nullptr;
    bool m_idle = true;
};
