// Answers every request on "/" with the bridge's reply to "type=test": same body, content type,
// length and CORS line. Usage: orlem-qhttpserver PORT
#include <QCoreApplication>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>

#include <cstdio>

// Needs exactly one argument. The application object comes first because the server works through
// its event loop, and requests are answered only while app.exec() runs.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    bool ok = false;
    // toUShort() clears `ok` for text that is no number and for values above 65535; with a wrong
    // argument count `ok` simply stays false.
    const quint16 port = arguments.size() == 2 ? arguments.at(1).toUShort(&ok) : 0;
    if (!ok) {
        std::fprintf(stderr, "usage: orlem-qhttpserver PORT\n");
        return 2;
    }

    QHttpServer server;
    server.route("/", [](const QHttpServerRequest &) {
        QHttpServerResponse response(QByteArrayLiteral("text;charset=UTF-8"),
                                     QByteArrayLiteral("{\"result\":true}"));
        response.addHeader(QByteArrayLiteral("Access-Control-Allow-Origin"),
                           QByteArrayLiteral("*"));
        return response;
    });
    // listen() returns the bound port, or 0 on failure. LocalHost keeps the server on the IPv4
    // loopback address.
    if (server.listen(QHostAddress::LocalHost, port) == 0) {
        std::fprintf(stderr, "orlem-qhttpserver: cannot listen on port %u\n", unsigned(port));
        return 1;
    }
    return app.exec();
}
