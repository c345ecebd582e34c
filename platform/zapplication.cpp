#include "zapplication.h"

#include "qcopchannel.h"
#include "zmainwidget.h"

#include <QEventLoop>
#include <unistd.h>

namespace {

// Filled by prepare() before QApplication can rewrite argv.
std::vector<char *> g_startArgv;

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int &ZApplication::prepare(int &argc, char **argv)
{
    g_startArgv.assign(argv, argv + argc);
    g_startArgv.push_back(nullptr);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !hasDisplay())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return argc;
}

ZApplication::ZApplication(int &argc, char **argv, Type type)
    : QApplication(prepare(argc, argv), argv), m_argv(std::move(g_startArgv)), m_type(type)
{
    // Only quit() ends the framework's loop; hiding or closing windows does not.
    setQuitOnLastWindowClosed(false);
    m_channel = new QCopChannel(applicationChannel(), this);
    connect(m_channel, &QCopChannel::received, this, &ZApplication::onApplicationMessage);
}

ZApplication::~ZApplication()
{
    delete m_channel;
}

ZApplication *ZApplication::instance()
{
    return qobject_cast<ZApplication *>(QCoreApplication::instance());
}

QByteArray ZApplication::applicationChannel() const
{
    return "EZX/Application/" + QByteArray::number(qint64(::getpid()));
}

int ZApplication::exec()
{
    if (m_quitPending) {
        m_quitPending = false;
        return 0;
    }
    m_inExec = true;
    const int result = QApplication::exec();
    m_inExec = false;
    return result;
}

void ZApplication::quit()
{
    if (m_inExec)
        QCoreApplication::exit(0);
    else
        m_quitPending = true;
}

void ZApplication::enter_loop()
{
    QEventLoop loop;
    m_loops.append(&loop);
    loop.exec();
    m_loops.removeOne(&loop);
}

void ZApplication::exit_loop()
{
    if (!m_loops.isEmpty())
        m_loops.constLast()->exit(0);
}

void ZApplication::onApplicationMessage(const QByteArray &message, const QByteArray &data)
{
    if (message == "quickQuit()") {
        quit();
    } else if (message == "raise()" && m_mainWidget) {
        if (auto *main = qobject_cast<ZMainWidget *>(m_mainWidget))
            main->show();
        else
            m_mainWidget->show();
        m_mainWidget->raise();
        m_mainWidget->activateWindow();
    }
    emit appMessage(message, data);
}
