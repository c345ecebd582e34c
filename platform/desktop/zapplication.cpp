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
#include <QList>
#include <QPointer>

#include <unistd.h>
#include <vector>

namespace {

// Filled by prepare() before QApplication can rewrite argv.
std::vector<char *> g_startArgv;
bool g_choseOffscreen = false;

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int &prepare(int &argc, char **argv)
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

} // namespace

struct ZApplicationPrivate
{
    ZApplicationPrivate(ZApplication *q, ZApplication::Type type) : q(q), argv(std::move(g_startArgv)), type(type) {}

    void listen(QCopChannel *channel);
    void onApplicationMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

    ZApplication *const q;
    const std::vector<char *> argv;
    const ZApplication::Type type;
    QCopChannel *channel = nullptr;
    QList<QCopSpoolReceiver *> named;
    QList<QEventLoop *> loops;
    QPointer<QWidget> mainWidget;
    bool inExec = false;
    bool quitPending = false;
};

ZApplication::ZApplication(int &argc, char **argv, Type type)
    : QApplication(prepare(argc, argv), argv), d(std::make_unique<ZApplicationPrivate>(this, type))
{
    if (g_choseOffscreen)
        qunsetenv("QT_QPA_PLATFORM");
    // Only quit() ends the framework's loop; hiding or closing windows does not.
    setQuitOnLastWindowClosed(false);
    d->channel = new QCopChannel(applicationChannel(), this);
    d->listen(d->channel);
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
    delete d->channel;
}

ZApplication *ZApplication::instance()
{
    return qobject_cast<ZApplication *>(QCoreApplication::instance());
}

int ZApplication::argc() const
{
    return int(d->argv.size()) - 1;
}

char **ZApplication::argv() const
{
    return const_cast<char **>(d->argv.data());
}

ZApplication::Type ZApplication::type() const
{
    return d->type;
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
            [this, channel](const QByteArray &message, const QByteArray &data) { d->onApplicationMessage(channel, message, data); });
    d->named.append(named);
    const bool registered = named->start();
    qCDebug(lcApp, "listening as %s", channel.constData());
    return registered;
}

void ZApplicationPrivate::listen(QCopChannel *channel)
{
    const QByteArray name = channel->channel();
    QObject::connect(channel, &QCopChannel::received, q,
                     [this, name](const QByteArray &message, const QByteArray &data) { onApplicationMessage(name, message, data); });
}

int ZApplication::exec()
{
    if (d->quitPending) {
        d->quitPending = false;
        return 0;
    }
    d->inExec = true;
    const int result = QApplication::exec();
    d->inExec = false;
    return result;
}

void ZApplication::quit()
{
    if (d->inExec)
        QCoreApplication::exit(0);
    else
        d->quitPending = true;
}

void ZApplication::enter_loop()
{
    QEventLoop loop;
    d->loops.append(&loop);
    loop.exec();
    d->loops.removeOne(&loop);
}

void ZApplication::exit_loop()
{
    if (!d->loops.isEmpty())
        d->loops.constLast()->exit(0);
}

int ZApplication::loopLevel() const
{
    return int(d->loops.size());
}

QWidget *ZApplication::mainWidget() const
{
    return d->mainWidget;
}

void ZApplication::setMainWidget(QWidget *widget)
{
    d->mainWidget = widget;
}

void ZApplicationPrivate::onApplicationMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    if (message == "quickQuit()") {
        q->quit();
    } else if (message == "raise()" && mainWidget) {
        if (auto *main = qobject_cast<ZMainWidget *>(mainWidget))
            main->show();
        else
            mainWidget->show();
        mainWidget->raise();
        mainWidget->activateWindow();
    }
    Q_EMIT q->appMessage(channel, message, data);
}
