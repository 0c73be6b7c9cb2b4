#pragma once

#include "chartdata.h"

#include <QAbstractTableModel>
#include <QVector>

class MonitoringModel;
class QTableView;

// The per-interface figures of the shown range as a table: one row per interface with its colour
// as the name's decoration, the same colour the chart draws it in.
class InterfaceTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        ColumnName,
        ColumnCalls,
        ColumnFailures,
        ColumnMin,
        ColumnMedian,
        ColumnP95,
        ColumnMax,
        ColumnLast,
        ColumnCount
    };

    explicit InterfaceTableModel(const MonitoringModel &model, QObject *parent = nullptr);

    // Compact rows, the name column stretched, the others as wide as their figures.
    static void SetUpView(QTableView *view);
    // As tall as rows, within the bounds below, in a pane of paneHeight: the chart keeps the rest
    // and the table scrolls.
    static constexpr int MinimumRows = 1;
    static constexpr int ShownRows = 6; // a whole test and the login
    static constexpr int PaneShareDivisor = 4;
    static void FitView(QTableView *view, int rows, int paneHeight);

    // Reads the figures again: rows that stay change in place, so the view keeps its scrolling.
    void Refresh();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    QString Text(const ChartData::Figures &row, int column) const;

    const MonitoringModel &model_;
    QVector<ChartData::Figures> rows_;
};
