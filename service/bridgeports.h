#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

// Which loopback ports the bridge tries, in order, and where it says which one it bound.
class BridgePorts
{
public:
    // The ports a web page looks for, in the order it tries them.
    static constexpr std::array<quint16, 3> DefaultPorts = {27352, 9707, 12531};
    // A list of ports (blanks or commas between them) that replaces the default; "0" stands for
    // any free port. Read at start; tests set it so that no two runs meet.
    static const char Variable[];
    // At most this many ports in the setting.
    static constexpr int MaxListedPorts = 16;

    // The setting's list, the default without it; nullopt for a malformed setting.
    static std::optional<std::vector<quint16>> fromEnvironment();
    static std::optional<std::vector<quint16>> parse(const QByteArray &text);

    // The file in the service's runtime folder that holds the port the bridge listens on (Linux).
    static QString portFilePath();
    // Whether announce() may write the port file: off by default, on for the service (main). A
    // console run enables it only for a runtime folder named in the environment, so that it
    // never writes over the port of an installed service of the same user.
    static void setPortFileEnabled(bool enabled);
    // Logs the bound port when it comes from the setting and, when enabled, writes it to
    // portFilePath() if that folder exists and belongs to this process's user alone; false when
    // nothing was written.
    static bool announce(quint16 port);
    // Removes what announce wrote.
    static void withdraw();
};
