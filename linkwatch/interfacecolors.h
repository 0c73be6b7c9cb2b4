#pragma once

#include <QColor>
#include <QMap>
#include <QString>

// The colour of each interface, the same in the chart, the table and the report, and across runs
// and ranges: an interface first asks for the palette colour its name hashes to (or the next free
// one), and keeps what it got in a file next to the history.
class InterfaceColors
{
public:
    static constexpr int PaletteSize = 10;
    // Names kept in the file; past it new names take their derived colour without storing it.
    static constexpr int MaxStoredNames = 256;
    static constexpr const char *FileName = "LinkwatchColors.ini";

    // The palette colour name hashes to, whatever else is known.
    static QColor Derived(const QString &name);
    static QColor PaletteColor(int index);

    // Reads the assignments kept in folder and keeps later ones there.
    void Open(const QString &folder);
    // Gives name a colour where it has none yet; saves it where a folder is open.
    void Assign(const QString &name);
    // The assigned colour, or the derived one for a name not assigned yet.
    QColor ColorFor(const QString &name) const;

private:
    static int DerivedIndex(const QString &name);
    void Save() const;

    QString path_;
    QMap<QString, int> indexes_;
};
