// SPDX-License-Identifier: MIT
#include "zapplication.h"

#include "appchannel.h"
#include "ezxlogging.h"
#include "qcopbus.h"
#include "qcopchannel.h"
#include "qcopspoolreceiver.h"
#include "zmainwidget.h"
#include "zquitsignals.h"

#include <QEventLoop>
#include <unistd.h>

namespace {

// Filled by prepare() before QApplication can rewrite argv.
std::vector<char *> g_startArgv;
bool g_choseOffscreen = false;

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

struct ZApplicationPrivate
{
    QList<QCopSpoolReceiver *> named;
};

int &ZApplication::prepare(int &argc, char **argv)
{
    g_startArgv.assign(argv, argv + argc);
    g_startArgv.push_back(nullptr);
    // Qt reads the platform's name only while it starts; the constructor takes it
    // out again, so that the programs the application starts choose for themselves.
    g_choseOffscreen = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !hasDisplay();
    if (g_choseOffscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return argc;
}

ZApplication::ZApplication(int &argc, char **argv, Type type)
    : QApplication(prepare(argc, argv), argv), m_argv(std::move(g_startArgv)), m_type(type),
      d(std::make_unique<ZApplicationPrivate>())
{
    if (g_choseOffscreen)
        qunsetenv("QT_QPA_PLATFORM");
    // Only quit() ends the framework's loop; hiding or closing windows does not.
    setQuitOnLastWindowClosed(false);
    m_channel = new QCopChannel(applicationChannel(), this);
    listen(m_channel);
    // What senders spooled while the bus was away waits in the named channels' files.
    QCopBus::setReconnected(&QCopSpoolReceiver::takeAgainEverywhere);
    // A signal that would end the process on the spot ends it as quickQuit() does,
    // once what has reached it is handed out.
    connect(new ZQuitSignals(this), &ZQuitSignals::arrived, this, [this] {
        QCopBus::drain();
        quit();
    });
}

ZApplication::~ZApplication()
{
    // Each gives its name up under its spool file's lock, then hands out what came,
    // to listeners that may listen on more names meanwhile: those go the same way.
    while (!d->named.isEmpty()) {
        const QPointer<QCopSpoolReceiver> named = d->named.takeFirst();
        named->stop();
        delete named.data();
    }
    delete m_channel;
}

ZApplication *ZApplication::instance()
{
    return qobject_cast<ZApplication *>(QCoreApplication::instance());
}

QByteArray ZApplication::applicationChannel() const
{
    return AppChannel::ofPid(::getpid());
}

bool ZApplication::listenAs(const QByteArray &name)
{
    const QByteArray channel = AppChannel::ofName(name);
    auto *named = new QCopSpoolReceiver(channel, !AppChannel::isPidName(name), this);
    connect(named, &QCopSpoolReceiver::received, this,
            [this, channel](const QByteArray &message, const QByteArray &data) { onApplicationMessage(channel, message, data); });
    d->named.append(named);
    const bool registered = named->start();
    qCDebug(lcApp, "listening as %s", channel.constData());
    return registered;
}

void ZApplication::listen(QCopChannel *channel)
{
    const QByteArray name = channel->channel();
    connect(channel, &QCopChannel::received, this,
            [this, name](const QByteArray &message, const QByteArray &data) { onApplicationMessage(name, message, data); });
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

void ZApplication::onApplicationMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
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
    Q_EMIT appMessage(channel, message, data);
}
