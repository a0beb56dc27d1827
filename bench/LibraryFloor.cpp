// The floor under the agent's idle memory: a program built on the same
// libraries as the headless agent that sets each of them up and uses it once,
// as the agent does at start, and then waits on the same kind of event loop
// doing nothing. Qt's core loop and a local server (the agent's instance
// channel), libcurl with one kept-alive HTTPS call (the agent's registration),
// libmosquitto connected and subscribed, an SQLite file in WAL mode with one
// row written (the journal), jsoncpp and prometheus-cpp's text exposition.
// Prints "READY" once all that is done; runs until killed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QLocalServer>
#include <curl/curl.h>
#include <json/value.h>
#include <mosquitto.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sqlite3.h>
#include <unistd.h>

#include <json/reader.h>

#include "bench/CheckPatientPost.h"

int main(int argc, char** argv)
{
    std::string url;
    std::string caFile;
    std::string database;
    int port = 1883;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--url") == 0)
            url = argv[i + 1];
        else if (std::strcmp(argv[i], "--ca") == 0)
            caFile = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--database") == 0)
            database = argv[i + 1];
    }
    if (url.empty() || database.empty())
    {
        std::fprintf(stderr, "usage: %s --url URL --database FILE [--ca FILE] [--port PORT]\n", argv[0]);
        return 2;
    }

    // The headless agent's loop: Qt's own dispatcher, without GLib's.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    QLocalServer channel;
    channel.listen(QStringLiteral("kemvar-library-floor-%1").arg(::getpid()));

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CCheckPatientPost post(url, caFile);
    const std::string error = post.Post();
    if (!error.empty())
        std::fprintf(stderr, "library floor: HWN call failed: %s\n", error.c_str());

    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
    if (mosq && mosquitto_connect(mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS)
    {
        mosquitto_subscribe(mosq, nullptr, "server/#", 1);
        mosquitto_loop(mosq, 100, 1);
    }
    else
        std::fprintf(stderr, "library floor: no broker on port %d\n", port);

    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS record(time_us INTEGER, payload TEXT);"
                     "INSERT INTO record VALUES(1, 'x');",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        std::fprintf(stderr, "library floor: %s\n", db ? sqlite3_errmsg(db) : "no database");

    Json::Value parsed;
    Json::Reader().parse(post.Answer(), parsed);
    const std::string written = Json::writeString(Json::StreamWriterBuilder(), parsed);

    prometheus::Registry registry;
    prometheus::BuildCounter().Name("kemvar_floor_total").Help("once").Register(registry).Add({}).Increment();
    const std::string exposition = prometheus::TextSerializer().Serialize(registry.Collect());

    std::printf("READY written=%zu exposition=%zu\n", written.size(), exposition.size());
    std::fflush(stdout);
    const int status = application.exec();
    sqlite3_close(db);
    if (mosq)
        mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    curl_global_cleanup();
    return status;
}
