// SPDX-License-Identifier: MIT
#include "velmaron.h"
#include "zapplication.h"

#include <cstdio>
#include <cstring>

ZApplication *app = nullptr;
Velmaron *velmaron = nullptr;

namespace {

QtMessageHandler g_defaultHandler = nullptr;

// The launcher has no terminal of its own on the phone and is to say nothing: only
// its own categories speak, and only when QT_LOGGING_RULES asks them to ("ezx.*").
// Qt's notices (a runtime directory it wishes it had, say) stay unsaid; its errors
// do not.
void ownMessagesOnly(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const bool ours = context.category && std::strncmp(context.category, "ezx.", 4) == 0;
    if (ours || type == QtCriticalMsg || type == QtFatalMsg)
        g_defaultHandler(type, context, text);
}

const char kHelp[] =
    "usage: velmaron\n"
    "       velmaron --help | --version\n"
    "Hands the front to a running application whose command line holds dazadavod,\n"
    "runs run.sh from its program folder (sh -- FOLDER//run.sh) and waits for it,\n"
    "runs busybox killall davoduv, then waits in its event loop until told\n"
    "quickQuit() on its QCop channel. The program folder is that of the path it was\n"
    "started by: start it by the path of a link in the folder; started by its name\n"
    "alone, from PATH, it runs /run.sh. It writes nothing of its own but warnings;\n"
    "set QT_LOGGING_RULES=\"ezx.*=true\" to see what it does. Arguments other than a\n"
    "lone --help or --version are ignored.\n"
    "Exit status: its event loop's, 0 after a hand-over or quickQuit(); 0 for\n"
    "--help and --version, 1 when they cannot be written.\n";

// A lone --help or --version, and nothing else: no scan, no script, no kill.
const char *informationAskedFor(int argc, char **argv)
{
    if (argc != 2)
        return nullptr;
    if (std::strcmp(argv[1], "--help") == 0)
        return kHelp;
    if (std::strcmp(argv[1], "--version") == 0)
        return "velmaron " VELMARON_VERSION "\n";
    return nullptr;
}

int print(const char *text)
{
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        std::perror("velmaron: standard output");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *text = informationAskedFor(argc, argv))
        return print(text);
    g_defaultHandler = qInstallMessageHandler(ownMessagesOnly);
    app = new ZApplication(argc, argv, ZApplication::GuiClient);
    velmaron = new Velmaron(nullptr, nullptr, 0);
    const int result = app->exec();
    if (velmaron) {
        delete velmaron;
        velmaron = nullptr;
    }
    if (app) {
        delete app;
        app = nullptr;
    }
    return result;
}
