#pragma once

#include "callrecord.h"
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
class QTimer;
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

private:
    void SetupUi();
    void RetranslateUi();
    void AppendRow(const QString &text);
    void ResetStatistics();
    void UpdateSummary();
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

    QMap<QString, QList<CallRecord>> m_callRecords;
    QDateTime m_startTime;
    QTimer *m_testTimer = nullptr;
    QElapsedTimer m_reconnectClock;
    int m_disconnectCount = 0;
    int m_connectCount = -1;
    bool m_connected = true;
    bool m_idle = true;

    // Running totals over m_callRecords: a summary costs the same after a million calls.
    int m_totalCalls = 0;
    int m_succeededCalls = 0;
    LinkwatchSettings m_settings;
};
