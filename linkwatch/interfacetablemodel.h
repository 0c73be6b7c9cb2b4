#pragma once

#include "chartdata.h"

#include <QAbstractTableModel>
#include <QVector>

class MonitoringModel;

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
