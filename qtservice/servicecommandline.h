#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The host's command line: the option is taken from the first argument only, short or long form.
namespace ServiceCommandLine {

enum class Action
{
    Start, // no argument, or one the host does not know
    Install,
    Uninstall,
    Exec,
    Terminate,
    Pause,
    Resume,
    Command,
    Version,
    Help
};

struct Request
{
    Action action = Action::Start;
    QString account;  // Install
    QString password; // Install
    int code = 0;     // Command
};

// arguments: argv[1..] as text.
Request parse(const QStringList &arguments);

// The value of "-c num": a missing or non-numeric num counts as 0.
int commandCode(const QStringList &arguments);

QByteArray helpText(const QByteArray &program);

} // namespace ServiceCommandLine
