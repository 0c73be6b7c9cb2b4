#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QMainWindow;
class QSplitter;

// Keeps the window's geometry and the splitter's sizes in a file: restored at the start, saved a
// moment after each change (so that a killed process keeps it too) and at the end.
class WindowLayout : public QObject
{
    Q_OBJECT

public:
    static constexpr int SaveDelayMs = 1000;
    static constexpr const char *FileName = "LinkwatchWindow.ini";

    WindowLayout(QMainWindow *window, QSplitter *splitter, const QString &folder);
    ~WindowLayout() override;

    // Restores what was saved; at a first start gives the splitter's first pane firstPaneHeight
    // and the other the rest. False at a first start.
    bool Restore(int firstPaneHeight);
    void Save() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QMainWindow *window_;
    QSplitter *splitter_;
    QString path_;
    QTimer saveTimer_;
};
