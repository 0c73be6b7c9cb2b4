/*
 * Writes reports and CSV exports to disk and logs how each one ended. A report is composed in
 * memory from the model's range and a test run, then written in one go. A CSV export goes either
 * straight through the model or, from the dialog, as a model job whose progress and end come back
 * as signals carrying an id. That id ties the signals to the export started last, so those of a
 * replaced export are ignored.
 */
#include "reportfiles.h"

#include "monitoringmodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QProgressDialog>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
// Translations are looked up under this context, so texts filed under another one would appear
// untranslated.
const char kUiContext[] = "LinkwatchClass";
const char kLineTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
// No colons here, as Windows does not allow them in file names.
const char kFileNameTimeFormat[] = "yyyyMMdd-HHmmss";
constexpr int kAllPercent = 100;

QString now()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kLineTimeFormat));
}

QString uiText(const char *text)
{
    return QCoreApplication::translate(kUiContext, text, nullptr);
}

QString stamped(const char *name, const char *suffix)
{
    // One arg call with three values fills the places in a single pass, so a percent sign inside a
    // value is not taken for a place.
    return QStringLiteral("%1-%2.%3")
        .arg(QLatin1String(name),
             QDateTime::currentDateTime().toString(QLatin1String(kFileNameTimeFormat)),
             QLatin1String(suffix));
}
} // namespace

ReportFiles::ReportFiles(MonitoringModel &model, const LinkwatchSettings &settings, Log log,
                         QObject *parent)
    : QObject(parent), model_(model), settings_(settings), log_(std::move(log))
{
    connect(&model_, &MonitoringModel::ExportProgress, this, &ReportFiles::OnExportProgress);
    connect(&model_, &MonitoringModel::ExportFinished, this, &ReportFiles::OnExportFinished);
}

LinkwatchReport::TestRun ReportFiles::RunOf(const MonitoringModel &model, const QString &summary,
                                            bool running)
{
    LinkwatchReport::TestRun run;
    run.summary = summary;
    run.disconnects = model.DisconnectCount();
    run.connects = model.ConnectCount();
    run.statistics = model.Statistics();
    run.start = model.SessionStart();
    run.end = model.SessionEnd();
    run.running = running;
    run.outages =
        QVector<OutageRecord>(model.SessionOutages().begin(), model.SessionOutages().end());
    return run;
}

LinkwatchReport::Content ReportFiles::Content(const LinkwatchReport::TestRun &run)
{
    LinkwatchReport::Content content;
    content.generatedAt = QDateTime::currentDateTime();
    // A user name or password in the address stays out of the report.
    content.backendUrl = settings_.backendUrl.toString(QUrl::RemoveUserInfo);
    content.rangeMs = model_.RangeMs();
    content.rangeEnd = content.generatedAt;
    // Start and end derive from the one generatedAt reading, so the range is exactly rangeMs long
    // and ends at the printed time.
    content.rangeStart = content.generatedAt.addMSecs(-content.rangeMs);
    content.figures = model_.RangeFigures();
    content.outages = model_.RangeOutages();
    const MonitoringModel::StorageFigures storage = model_.Storage();
    content.storeNotes = LinkwatchReport::StorageNotes(
        storage.droppedRows, storage.trimmedCalls, storage.trimmedOutages, storage.writesFailing);
    // Only a pointer into the model is kept, so the content must not be used after the model is
    // gone.
    content.colors = &model_.Colors();
    content.chartPng = LinkwatchReport::ChartPng(model_.Chart(), model_.Colors());
    content.run = run;
    return content;
}

bool ReportFiles::SaveReport(const QString &path, const LinkwatchReport::TestRun &run)
{
    const LinkwatchReport::Content content = Content(run);
    const bool text = path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive);
    const QString report = text ? LinkwatchReport::Text(content) : LinkwatchReport::Html(content);
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target in commit, so a failure at any
    // of the three steps leaves an existing report as it was.
    const bool saved =
        file.open(QIODevice::WriteOnly) && file.write(report.toUtf8()) >= 0 && file.commit();
    if (saved)
        log_(true, QStringLiteral("%1 报告已保存到 %2").arg(now(), QDir::toNativeSeparators(path)));
    else
        log_(false, QStringLiteral("%1 报告保存失败：%2（%3）")
                        .arg(now(), QDir::toNativeSeparators(path), file.errorString()));
    return saved;
}

bool ReportFiles::ExportCsv(const QString &path)
{
    QSaveFile file(path);
    // The chain stops at the first failure; without commit the target file is not replaced.
    const bool saved = file.open(QIODevice::WriteOnly) && model_.ExportCsv(&file) && file.commit();
    LogExport(path, saved, file.errorString());
    return saved;
}

void ReportFiles::AskAndSaveReport(QWidget *parent, const LinkwatchReport::TestRun &run)
{
    const QString html = uiText("HTML 报告 (*.html)");
    const QString text = uiText("文本报告 (*.txt)");
    QString filter = html;
    QString path = QFileDialog::getSaveFileName(
        parent, uiText("保存报告"), QDir(Folder()).filePath(stamped("Linkwatch-report", "html")),
        html + QStringLiteral(";;") + text, &filter);
    if (path.isEmpty())
        return;
    // The chosen type decides the ending.
    const QString suffix = filter == text ? QStringLiteral(".txt") : QStringLiteral(".html");
    // With the text type chosen, "a" and "a.html" both become "a.txt". With the HTML type only a
    // missing ending is added, so a typed "a.txt" stays and SaveReport, which goes by the ending,
    // writes plain text.
    const QFileInfo info(path);
    if (info.suffix().isEmpty())
        path += suffix;
    else if (filter == text && !path.endsWith(suffix, Qt::CaseInsensitive))
        path = QDir(info.path()).filePath(info.completeBaseName() + suffix);
    SaveReport(path, run);
}

void ReportFiles::AskAndExportCsv(QWidget *parent)
{
    const QString path = QFileDialog::getSaveFileName(
        parent, uiText("导出CSV"), QDir(Folder()).filePath(stamped("Linkwatch", "csv")),
        uiText("CSV 文件 (*.csv)"));
    if (path.isEmpty())
        return;
    // A dialog still present means an export may be running; it is cancelled before the new one
    // takes over the path and id.
    if (progress_)
        model_.CancelExport();
    exportPath_ = path;
    exportId_ = model_.StartExport(path);
    // The QPointer turns null when its dialog is deleted, also when the parent window deletes it,
    // hence the null checks in the two slots.
    delete progress_;
    progress_ = new QProgressDialog(uiText("正在导出CSV…"), uiText("取消"), 0, kAllPercent, parent);
    progress_->setWindowModality(Qt::WindowModal);
    // Zero shows the dialog at once instead of after Qt's default delay.
    progress_->setMinimumDuration(0);
    connect(progress_, &QProgressDialog::canceled, &model_, &MonitoringModel::CancelExport);
}

void ReportFiles::OnExportProgress(int id, int percent)
{
    if (id == exportId_ && progress_)
        progress_->setValue(percent);
}

void ReportFiles::OnExportFinished(int id, bool ok, const QString &error)
{
    if (id != exportId_)
        return;
    // Deletion waits for the event loop, so this slot may run even while the dialog is handling
    // its own signal.
    if (progress_)
        progress_->deleteLater();
    LogExport(exportPath_, ok, error);
}

void ReportFiles::LogExport(const QString &path, bool ok, const QString &error)
{
    const QString shown = QDir::toNativeSeparators(path);
    if (ok)
        log_(true, QStringLiteral("%1 CSV 已导出到 %2").arg(now(), shown));
    else
        log_(false, QStringLiteral("%1 CSV 导出失败：%2（%3）").arg(now(), shown, error));
}

QString ReportFiles::Folder()
{
    // The platform can name a documents folder that does not exist, so the directory is checked as
    // well.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}
