#pragma once

#include "linkwatchreport.h"
#include "linkwatchsettings.h"

#include <QObject>
#include <QPointer>

#include <functional>

class MonitoringModel;
class QProgressDialog;
class QWidget;

// The files the window saves, with their dialogs: the report (HTML, or plain text for a ".txt"
// name) and the CSV export of the shown range, which runs off the window's thread with a
// progress dialog that can cancel it. Every outcome is one line through the log callback.
class ReportFiles : public QObject
{
    Q_OBJECT

public:
    using Log = std::function<void(bool ok, const QString &line)>;

    ReportFiles(MonitoringModel &model, const LinkwatchSettings &settings, Log log,
                QObject *parent = nullptr);

    // The current test as model counts it, with its summary line.
    static LinkwatchReport::TestRun RunOf(const MonitoringModel &model, const QString &summary,
                                          bool running);
    // What a saved report holds: the shown range with its history, and run, the current test.
    LinkwatchReport::Content Content(const LinkwatchReport::TestRun &run);
    bool SaveReport(const QString &path, const LinkwatchReport::TestRun &run);
    // The export written before it returns (tests and tools).
    bool ExportCsv(const QString &path);

    void AskAndSaveReport(QWidget *parent, const LinkwatchReport::TestRun &run);
    void AskAndExportCsv(QWidget *parent);

    // Where the save dialogs open: the documents folder, or home where there is none.
    static QString Folder();

private:
    void OnExportProgress(int id, int percent);
    void OnExportFinished(int id, bool ok, const QString &error);
    void LogExport(const QString &path, bool ok, const QString &error);

    MonitoringModel &model_;
    const LinkwatchSettings &settings_;
    Log log_;
    int exportId_ = -1; // none running
    QString exportPath_;
    QPointer<QProgressDialog> progress_;
};
