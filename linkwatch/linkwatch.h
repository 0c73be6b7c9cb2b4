#pragma once

#include "callstatistics.h"
#include "linkwatchsettings.h"

#include <observerbase.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QMap>

class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QSpacerItem;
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
    // Where the save dialog opens: the documents folder, or home where there is none.
    static QString ReportFolder();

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
    // Additions below the form: the live chart and the per-interface figures.
    ResponseTimeChart *chartResponseTime;
    QTableWidget *tableWidgetInterfaces;

    // Per interface since the last test start, in fixed space; the chart keeps the last calls.
    QMap<QString, CallStatistics> m_statistics;
    QDateTime m_startTime;
    QTimer *m_testTimer = nullptr;
    QElapsedTimer m_reconnectClock;
    int m_disconnectCount = 0;
    int m_connectCount = -1;
    bool m_connected = true;
    bool m_idle = true;

    // Running totals over m_statistics: a summary costs the same after a million calls.
    int m_totalCalls = 0;
    int m_succeededCalls = 0;
    LinkwatchSettings m_settings;
};
