/*
 * Runs the Python HWN simulator as a child process and talks to it over loopback. Start launches
 * the script and reads its standard output until a READY line gives the HTTPS port, the control
 * port and the CA path. If that line never comes or cannot be read, Start stops the child. Every
 * setter and query goes through Control, which sends one JSON HTTP request to the control port and
 * spins the event loop until the answer arrives. Failed starts, failed control calls and the
 * child's error stream all add text to m_output.
 */
#include "tests/support/HwnSimulator.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "core/JsonText.h"
#include "tests/support/Wait.h"

namespace
{
// KEMVAR_SOURCE_DIR must expand to a string literal, because the path is formed by joining
// adjacent literals at compile time.
const char* const kScript = KEMVAR_SOURCE_DIR "/tools/hwn_simulator.py";
const char* const kFallbackPython = "/usr/bin/python3";
const char* const kReadyPrefix = "READY ";
const char* const kLoopback = "127.0.0.1";
const char* const kApiPath = "/api/v1";
constexpr std::chrono::milliseconds kReadPoll{100};
constexpr std::chrono::milliseconds kStopLimit{5000};

// The value after "name=" in the READY line, up to the next blank; "ca" comes
// last and runs to the end of the line, since a path may hold blanks.
std::string ReadyField(const std::string& line, const std::string& name, bool toLineEnd = false)
{
    // The leading blank ties the key to the start of a field. Example: in "READY https_port=8443
    // control_port=9001 ca=/tmp/a b/ca.pem", https_port gives "8443", ending at the next blank,
    // and ca with toLineEnd gives "/tmp/a b/ca.pem". A missing field gives "", which atoi turns
    // into 0.
    const std::string key = " " + name + "=";
    const auto at = line.find(key);
    if (at == std::string::npos)
        return "";
    const auto begin = at + key.size();
    const auto end = toLineEnd ? std::string::npos : line.find(' ', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
}

CHwnSimulator::CHwnSimulator(std::string certMode, std::string agentAddr)
    : m_certMode(std::move(certMode))
    , m_agentAddr(std::move(agentAddr))
{
}

CHwnSimulator::~CHwnSimulator()
{
    Stop();
}

bool CHwnSimulator::Start(std::chrono::milliseconds limit)
{
    QString python = QStandardPaths::findExecutable("python3");
    if (python.isEmpty())
        python = kFallbackPython;
    // --exit-with-parent: a test binary that dies leaves no simulator behind.
    QStringList arguments = {kScript, "--exit-with-parent", "--cert-mode", QString::fromStdString(m_certMode)};
    if (!m_agentAddr.empty())
        arguments << "--agent-addr" << QString::fromStdString(m_agentAddr);

    m_process = std::make_unique<QProcess>();
    m_process->start(python, arguments);
    // limit bounds the launch and, separately, the wait for READY, so a start can take up to twice
    // limit.
    if (!m_process->waitForStarted(static_cast<int>(limit.count())))
    {
        m_output += "cannot start " + python.toStdString() + ": " + m_process->errorString().toStdString() + "\n";
        m_process.reset();
        return false;
    }
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Output piles up across polls because the READY line may arrive in pieces. Each wait returns
    // within 100 ms, so the deadline and the child's exit are checked often.
    while (std::chrono::steady_clock::now() < end && m_process->state() == QProcess::Running)
    {
        m_process->waitForReadyRead(static_cast<int>(kReadPoll.count()));
        out += m_process->readAllStandardOutput().toStdString();
        const auto at = out.find(kReadyPrefix);
        // Only a complete line is parsed; until its newline arrives, the loop keeps reading.
        const auto lineEnd = at == std::string::npos ? std::string::npos : out.find('\n', at);
        if (lineEnd == std::string::npos)
            continue;
        std::string line = out.substr(at, lineEnd - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        m_httpsPort = std::atoi(ReadyField(line, "https_port").c_str());
        m_controlPort = std::atoi(ReadyField(line, "control_port").c_str());
        m_caPath = ReadyField(line, "ca", true);
        if (m_httpsPort > 0 && m_controlPort > 0 && !m_caPath.empty())
            return true;
        // A malformed READY line is final; no later line is awaited.
        m_output += "unreadable ready line: " + line + "\n";
        break;
    }
    // Each failure after launch ends here: the stdout seen so far joins the log, and Stop ends the
    // child and adds its stderr.
    m_output += out;
    Stop();
    return false;
}

void CHwnSimulator::Stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning)
    {
        // terminate sends SIGTERM. A child still alive after 5 s gets SIGKILL and another 5 s to
        // exit.
        m_process->terminate();
        if (!m_process->waitForFinished(static_cast<int>(kStopLimit.count())))
        {
            m_process->kill();
            m_process->waitForFinished(static_cast<int>(kStopLimit.count()));
        }
    }
    // Collect the remaining stderr while the QProcess still exists; resetting it first would lose
    // the last log lines.
    Output();
    m_process.reset();
}

std::string CHwnSimulator::ApiUrl() const
{
    return std::string("https://") + kLoopback + ":" + std::to_string(m_httpsPort) + kApiPath;
}

bool CHwnSimulator::SetBehaviour(const Json::Value& behaviour)
{
    return Control("POST", "/behaviour", &behaviour, nullptr);
}

bool CHwnSimulator::SetAnswer(const std::string& api, const Json::Value& body)
{
    Json::Value control(Json::objectValue);
    control["api"] = api;
    control["body"] = body;
    return Control("POST", "/answer", &control, nullptr);
}

bool CHwnSimulator::SetRawAnswer(const std::string& api, const std::string& bytes)
{
    Json::Value control(Json::objectValue);
    control["api"] = api;
    // Raw bytes travel base64-encoded in raw_b64, because a JSON string cannot carry arbitrary
    // bytes.
    control["raw_b64"] = QByteArray::fromStdString(bytes).toBase64().toStdString();
    return Control("POST", "/answer", &control, nullptr);
}

bool CHwnSimulator::ClearAnswer(const std::string& api)
{
    Json::Value control(Json::objectValue);
    // An answer control with only api, and no body or raw_b64, removes that api's override.
    control["api"] = api;
    return Control("POST", "/answer", &control, nullptr);
}

bool CHwnSimulator::Requests(std::vector<Request>& requests)
{
    Json::Value list;
    if (!Control("GET", "/requests", nullptr, &list) || !list.isArray())
        return false;
    // The vector is cleared only after a successful array reply, so on failure it keeps its
    // earlier content.
    requests.clear();
    for (const Json::Value& entry : list)
    {
        Request request;
        request.path = entry["path"].asString();
        for (const Json::Value& header : entry["headers"])
            request.headers.emplace_back(header[0].asString(), header[1].asString());
        request.body = QByteArray::fromBase64(QByteArray::fromStdString(entry["body_b64"].asString())).toStdString();
        if (entry["api"].isString())
            request.api = entry["api"].asString();
        request.clientPort = entry["client_port"].asInt();
        request.tlsResumed = entry["tls_resumed"].asBool();
        requests.push_back(std::move(request));
    }
    return true;
}

bool CHwnSimulator::WaitForRequests(std::size_t count, std::vector<Request>& requests,
                                    std::chrono::milliseconds limit)
{
    // Each poll is a full control round trip that refreshes requests, so after a timeout requests
    // holds the last list fetched.
    return WaitUntil([&] { return Requests(requests) && requests.size() >= count; }, limit);
}

bool CHwnSimulator::ClearRequests()
{
    return Control("DELETE", "/requests", nullptr, nullptr);
}

bool CHwnSimulator::Push(const Json::Value& push, Json::Value& reply)
{
    return Control("POST", "/push", &push, &reply);
}

std::string CHwnSimulator::Output() const
{
    if (m_process)
        m_output += m_process->readAllStandardError().toStdString();
    return m_output;
}

bool CHwnSimulator::Control(const std::string& method, const std::string& path, const Json::Value* body,
                            Json::Value* reply, std::chrono::milliseconds limit)
{
    if (m_controlPort == 0)
        return false;
    // answer is declared after manager, so it is destroyed first; the manager lives only for this
    // one call.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString("http://%1:%2%3").arg(kLoopback).arg(m_controlPort).arg(path.c_str())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const QByteArray data = body ? QByteArray::fromStdString(WriteJson(*body)) : QByteArray();
    std::unique_ptr<QNetworkReply> answer(manager.sendCustomRequest(request, QByteArray(method.c_str()), data));
    // WaitUntil spins the event loop, which lets QNetworkAccessManager make progress and lets an
    // agent on this thread answer a push.
    if (!WaitUntil([&] { return answer->isFinished(); }, limit))
    {
        m_output += "control " + method + " " + path + ": no answer\n";
        return false;
    }
    const int status = answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const std::string text = answer->readAll().toStdString();
    // reply is reset to null when the body is not JSON, whatever the status, so the caller never
    // sees its old content.
    if (reply && !ParseJson(text, *reply))
        *reply = Json::Value();
    if (status != 200)
    {
        m_output += "control " + method + " " + path + ": status " + std::to_string(status) + " " + text + "\n";
        return false;
    }
    return true;
}
