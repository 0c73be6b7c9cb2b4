/*
 * Stores a main window's geometry and splitter state in an INI file and brings them back. Moves
 * and resizes seen by the event filter, like splitter drags, restart one single-shot timer, so a
 * run of changes ends in one Save after a quiet second.
 */
#include "windowlayout.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLayout>
#include <QMainWindow>
#include <QSettings>
#include <QSplitter>

#include <algorithm>

namespace {
const char kGeometryKey[] = "Window/Geometry";
const char kSplitterKey[] = "Window/Splitter";
} // namespace

WindowLayout::WindowLayout(QMainWindow *window, QSplitter *splitter, const QString &folder)
    : QObject(window), window_(window), splitter_(splitter),
      path_(QDir(folder).filePath(QLatin1String(FileName)))
{
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(SaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, &WindowLayout::Save);
    connect(splitter_, &QSplitter::splitterMoved, &saveTimer_,
            static_cast<void (QTimer::*)()>(&QTimer::start));
    window_->installEventFilter(this);
}

// Writes nothing: a change still waiting for the timer is kept only if Save is called first.
WindowLayout::~WindowLayout()
{
    window_->removeEventFilter(this);
}

bool WindowLayout::Restore(int firstPaneHeight)
{
    const QSettings layout(path_, QSettings::IniFormat);
    const QByteArray geometry = layout.value(QLatin1String(kGeometryKey)).toByteArray();
    if (!geometry.isEmpty())
        window_->restoreGeometry(geometry);
    const QByteArray splitter = layout.value(QLatin1String(kSplitterKey)).toByteArray();
    if (!splitter.isEmpty() && splitter_->restoreState(splitter))
        return true;
    // The height used below is only meaningful once the layout has sized the splitter, which may
    // not have happened before the window is shown.
    if (QLayout *layout = window_->centralWidget() ? window_->centralWidget()->layout() : nullptr)
        layout->activate();
    // With a height of 605, a handle of 5 and 200 asked for, the second pane gets 400. At a height
    // of 355 only 150 would remain, so both get 200 and QSplitter scales them to fit.
    const int rest = splitter_->height() - splitter_->handleWidth() - firstPaneHeight;
    splitter_->setSizes({firstPaneHeight, std::max(rest, firstPaneHeight)});
    return false;
}

void WindowLayout::Save() const
{
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSettings layout(path_, QSettings::IniFormat);
    layout.setValue(QLatin1String(kGeometryKey), window_->saveGeometry());
    layout.setValue(QLatin1String(kSplitterKey), splitter_->saveState());
    layout.sync();
}

bool WindowLayout::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_ && window_->isVisible() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        saveTimer_.start();
    return QObject::eventFilter(watched, event);
}
