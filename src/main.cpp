#include "velmaron.h"
#include "zapplication.h"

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

} // namespace

int main(int argc, char **argv)
{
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
