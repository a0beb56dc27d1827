#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>

#include "core/IniPath.h"
#include "core/Version.h"
#include "shell/CommandLine.h"
#include "shell/HeadlessHost.h"
#include "shell/SignalQuit.h"

namespace
{
int RunHeadless(int argc, char** argv, const CommandLine& line)
{
    QCoreApplication app(argc, argv);
    const std::string iniPath = ComputeIniPath(line.plain, QCoreApplication::applicationFilePath().toStdString(),
                                               QDir::currentPath().toStdString());
    InstallQuitOnSignals();
    CHeadlessHost host(iniPath, stdout);
    host.Start();
    const int status = app.exec();
    host.Stop();
    return status;
}
}

int main(int argc, char** argv)
{
    const CommandLine line = CommandLine::Parse(argc, argv);
    if (line.help)
    {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (line.version)
    {
        std::printf("%s %s\n", KEMVAR_AGENT_APP_NAME, KEMVAR_AGENT_VERSION);
        return 0;
    }
    if (!line.error.empty())
    {
        std::fprintf(stderr, "%s: %s\n\n%s", KEMVAR_AGENT_APP_NAME, line.error.c_str(), UsageText());
        return 2;
    }
    return RunHeadless(argc, argv, line);
}
