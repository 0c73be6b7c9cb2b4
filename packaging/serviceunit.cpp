// Writes the systemd unit of OrlemCoreService for a program path given on the command line, the
// way "-i" (with no account) writes it, so that a package ships exactly what "-i" would install.
//   OrlemServiceUnit PROGRAM_PATH OUTPUT_FOLDER
#include "coreservice.h"
#include "qtservicecontroller.h"

#include <QByteArray>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: %s PROGRAM_PATH OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    // The unit folder that "-i" writes to; systemd is left alone when it is set.
    qputenv("ORLEM_SERVICE_UNIT_DIR", QByteArray(argv[2]));
    char name[] = "OrlemCoreService";
    char *serviceArgv[] = {name, nullptr};
    CoreService service(1, serviceArgv); // the identity that "-i" installs
    if (!QtServiceController::install(QString::fromUtf8(argv[1]))) {
        std::fprintf(stderr, "%s: cannot write the unit to %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
