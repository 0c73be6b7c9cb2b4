/*
 * Gives interface names a palette index and remembers it in an INI file. Open loads the stored
 * indexes into indexes_, Assign adds a missing name and writes the whole map back, and ColorFor
 * only looks up, falling back on the hash. Until Open sets path_, Save does nothing and
 * assignments stay in memory.
 */
#include "interfacecolors.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <iterator>

namespace {
// Distinct at a glance and on a white plot; red is kept for failures.
const QColor kPalette[InterfaceColors::PaletteSize] = {
    QColor(31, 119, 180), QColor(255, 127, 14), QColor(44, 160, 44),   QColor(148, 103, 189),
    QColor(140, 86, 75),  QColor(23, 190, 207), QColor(227, 119, 194), QColor(127, 127, 127),
    QColor(188, 189, 34), QColor(57, 59, 121)};
const char kGroup[] = "Colors";
constexpr quint32 kFnvOffset = 2166136261u;
constexpr quint32 kFnvPrime = 16777619u;
} // namespace

int InterfaceColors::DerivedIndex(const QString &name)
{
    // FNV-1a over the UTF-8 name: the same on every platform and in every run, unlike qHash.
    quint32 hash = kFnvOffset;
    for (const char byte : name.toUtf8()) {
        // Through quint8 because char may be signed: byte 0xE6 would widen to 0xFFFFFFE6 and
        // change the upper bits too.
        hash ^= static_cast<quint8>(byte);
        hash *= kFnvPrime;
    }
    return static_cast<int>(hash % PaletteSize);
}

QColor InterfaceColors::Derived(const QString &name)
{
    return kPalette[DerivedIndex(name)];
}

QColor InterfaceColors::PaletteColor(int index)
{
    // The second modulo brings negative indexes into range: -1 stays -1, then becomes 9.
    return kPalette[((index % PaletteSize) + PaletteSize) % PaletteSize];
}

void InterfaceColors::Open(const QString &folder)
{
    path_ = QDir(folder).filePath(QLatin1String(FileName));
    QSettings file(path_, QSettings::IniFormat);
    file.beginGroup(QLatin1String(kGroup));
    const QStringList names = file.childKeys();
    for (const QString &name : names) {
        if (indexes_.size() >= MaxStoredNames)
            break;
        bool ok = false;
        const int index = file.value(name).toInt(&ok);
        // An index outside the palette is skipped, as ColorFor uses stored indexes unchecked.
        if (ok && index >= 0 && index < PaletteSize)
            indexes_.insert(QByteArray::fromPercentEncoding(name.toLatin1()), index);
    }
}

void InterfaceColors::Assign(const QString &name)
{
    if (indexes_.contains(name) || indexes_.size() >= MaxStoredNames)
        return;
    // Its own colour where no other interface has it, else the next free one.
    const int preferred = DerivedIndex(name);
    int chosen = preferred;
    // With 8 preferred and 8 and 9 taken, it goes on to 0. With all ten taken, chosen stays at
    // preferred and colours repeat.
    for (int step = 0; step < PaletteSize; ++step) {
        const int index = (preferred + step) % PaletteSize;
        if (std::find(indexes_.cbegin(), indexes_.cend(), index) == indexes_.cend()) {
            chosen = index;
            break;
        }
    }
    indexes_.insert(name, chosen);
    Save();
}

QColor InterfaceColors::ColorFor(const QString &name) const
{
    const auto found = indexes_.constFind(name);
    return found != indexes_.cend() ? kPalette[found.value()] : Derived(name);
}

void InterfaceColors::Save() const
{
    if (path_.isEmpty())
        return;
    QDir().mkpath(QFileInfo(path_).absolutePath());
    QSettings file(path_, QSettings::IniFormat);
    file.beginGroup(QLatin1String(kGroup));
    // Percent-encoded because QSettings takes a slash in a key for a subgroup, which childKeys in
    // Open would not list.
    for (auto it = indexes_.cbegin(); it != indexes_.cend(); ++it)
        file.setValue(QString::fromLatin1(it.key().toUtf8().toPercentEncoding()), it.value());
    file.endGroup();
    file.sync();
}
