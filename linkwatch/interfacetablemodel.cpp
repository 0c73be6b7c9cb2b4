/*
 * Shows a copy of the monitoring model's range figures as a read-only table. Refresh fetches the
 * figures into rows_ and tells the view what changed; the view then asks data, which formats from
 * that copy, so figures stay as they are until the next Refresh. Colours are the exception: they
 * are looked up in the model at each paint. SetUpView and FitView work on the view alone and keep
 * no state.
 */
#include "interfacetablemodel.h"

#include "monitoringmodel.h"

#include <QBrush>
#include <QCoreApplication>
#include <QHeaderView>
#include <QTableView>

#include <algorithm>

namespace {
const QColor kFailureTextColor(200, 30, 30);
const char kUiContext[] = "LinkwatchClass";
const char *const kHeaders[InterfaceTableModel::ColumnCount] = {
    "接口", "调用", "失败", "最短 ms", "中位数 ms", "P95 ms", "最长 ms", "最近 ms"};
} // namespace

// Keeps a reference, so model has to outlive this object.
InterfaceTableModel::InterfaceTableModel(const MonitoringModel &model, QObject *parent)
    : QAbstractTableModel(parent), model_(model)
{
}

void InterfaceTableModel::SetUpView(QTableView *view)
{
    QHeaderView *header = view->horizontalHeader();
    // The view needs its model first, since a single column's mode can only be set once the column
    // exists. The call for all columns comes before the one for the name, which it would
    // overwrite.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(ColumnName, QHeaderView::Stretch);
    const int rowHeight = view->fontMetrics().height();
    view->verticalHeader()->setMinimumSectionSize(rowHeight);
    view->verticalHeader()->setDefaultSectionSize(rowHeight);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

void InterfaceTableModel::FitView(QTableView *view, int rows, int paneHeight)
{
    auto heightOf = [view](int shown) {
        return view->horizontalHeader()->sizeHint().height() +
               shown * view->verticalHeader()->defaultSectionSize() + 2 * view->frameWidth();
    };
    // No rows still take the height of one, and 20 rows the height of six; the rest scrolls.
    const int wanted = heightOf(std::clamp(rows, MinimumRows, ShownRows));
    view->setMinimumHeight(heightOf(MinimumRows));
    // With a 20 px header, 16 px rows and a 1 px frame, six rows want 118 px; a 400 px pane allows
    // 100. In a 100 px pane the quarter is 25, so the one-row height of 38 wins and the maximum
    // never falls below the minimum.
    view->setMaximumHeight(
        std::max(heightOf(MinimumRows), std::min(wanted, paneHeight / PaneShareDivisor)));
}

void InterfaceTableModel::Refresh()
{
    const QVector<ChartData::Figures> rows = model_.RangeFigures();
    // Compared by position, so the same names in another order also count as a change and reset
    // the view.
    bool sameNames = rows.size() == rows_.size();
    for (int i = 0; sameNames && i < rows.size(); ++i)
        sameNames = rows.at(i).name == rows_.at(i).name;
    if (!sameNames) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    rows_ = rows;
    // Without rows there is no last index to report.
    if (!rows_.isEmpty())
        emit dataChanged(index(0, 0), index(rows_.size() - 1, ColumnCount - 1));
}

int InterfaceTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : rows_.size();
}

int InterfaceTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString InterfaceTableModel::Text(const ChartData::Figures &row, int column) const
{
    const QString none = QStringLiteral("-");
    // The extremes and percentiles mean nothing without a timed call, so a dash stands in for a
    // misleading 0.
    auto timed = [&](int ms) { return row.timed > 0 ? QString::number(ms) : none; };
    switch (column) {
    case ColumnName:
        return row.name;
    case ColumnCalls:
        return QString::number(row.calls);
    case ColumnFailures:
        return QString::number(row.failures);
    case ColumnMin:
        return timed(row.minMs);
    case ColumnMedian:
        return timed(row.medianMs);
    case ColumnP95:
        return timed(row.p95Ms);
    case ColumnMax:
        return timed(row.maxMs);
    case ColumnLast:
        // A negative lastMs is a last call without a time.
        return row.hasLast && row.lastMs >= 0 ? QString::number(row.lastMs) : none;
    default:
        return QString();
    }
}

QVariant InterfaceTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return QVariant();
    const ChartData::Figures &row = rows_.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return Text(row, index.column());
    case Qt::DecorationRole:
        return index.column() == ColumnName ? QVariant(model_.Colors().ColorFor(row.name))
                                            : QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == ColumnName ? QVariant()
                                            : QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    case Qt::ForegroundRole:
        // The last column turns red with a failed call even where its text is a dash.
        if ((index.column() == ColumnFailures && row.failures > 0) ||
            (index.column() == ColumnLast && row.hasLast && !row.lastSucceeded))
            return QBrush(kFailureTextColor);
        return QVariant();
    default:
        return QVariant();
    }
}

QVariant InterfaceTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= ColumnCount)
        return QVariant();
    return QCoreApplication::translate(kUiContext, kHeaders[section]);
}
