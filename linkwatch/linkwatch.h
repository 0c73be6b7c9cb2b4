#pragma once

#include "callstatistics.h"
#include "linkwatchsettings.h"
#include "monitoringmodel.h"

#include <observerbase.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QMap>

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QSpacerItem;
class QSplitter;
class QTableWidget;
class QTimer;
class ResponseTimeChart;
class QVBoxLayout;

// The network monitor window: logs the calls that the workstation libraries report, counts
// disconnects and connects, times reconnects and runs the periodic test.
class Linkwatch : public QMainWindow, public ObserverBase
{
    Q_OBJECT

public:
    explicit Linkwatch(QWidget *parent = nullptr);
    ~Linkwatch() override;

    void AddLog(bool ok, const QString &text);
    void OnNotify(int messageId, QSharedPointer<NotifyParam> first,
                  QSharedPointer<NotifyParam> second) override;

    // The summary line for the current counters, as UpdateSummary() shows it.
    QString SummaryText() const;
    // The report that "保存报告" writes.
    QString BuildReport() const;
    bool SaveReport(const QString &path);
    // Writes the shown range's calls and outages as CSV.
    bool ExportCsv(const QString &path);
    // Where the save dialog opens: the documents folder, or home where there is none.
    static QString ReportFolder();
    // The ranges the chart and the table can show, shortest first.
    static QVector<qint64> RangesMs();
    void ShowRange(qint64 rangeMs);
    const MonitoringModel &Model() const { return m_model; }

private:
    void SetupUi();
    void RetranslateUi();
    void AppendRow(const QString &text);
    void ResetStatistics();
    void UpdateSummary();
    void UpdateInterfaceTable();
    int TableHeight(int rows) const;
    void ToggleTest();
    void TestTick();
    void OnNetworkDisconnected();
    void OnNetworkConnected();
    void OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                const QString &description);
    void OnSaveReportClicked();
    void OnExportCsvClicked();
    void RestoreLayout();
    void SaveLayout() const;

    QWidget *centralWidget;
    QVBoxLayout *verticalLayout;
    QHBoxLayout *horizontalLayout;
    QPushButton *pushButtonTest;
    QSpacerItem *horizontalSpacer;
    QPushButton *pushButtonDisconnect;
    QListWidget *listWidgetLog;
    QHBoxLayout *horizontalLayout_2;
    QLabel *labelResult;
    QPushButton *pushButtonClear;
    QPushButton *pushButtonSaveLog;
    // Additions to the form: the ranges and the export in the top row; a splitter between the
    // log and the chart with the per-interface figures of the shown range.
    QButtonGroup *buttonGroupRange;
    QPushButton *pushButtonExportCsv;
    QSplitter *splitterMain;
    QWidget *widgetChartPane;
    ResponseTimeChart *chartResponseTime;
    QTableWidget *tableWidgetInterfaces;

    // Counters, figures, outages and history live in the model.
    MonitoringModel m_model;
    QTimer *m_testTimer = nullptr;
    QTimer *m_tableTimer = nullptr;
    QElapsedTimer m_reconnectClock;
    bool m_connected = true;
    bool m_idle = true;
    LinkwatchSettings m_settings;
};
