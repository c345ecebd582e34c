// SPDX-License-Identifier: MIT
// signal-app keep | stream CHANNEL | listen CHANNEL | after: an application of the
// framework under signals.
//   keep: SIGTERM has a handler of the program's own (it writes "own handler") and
//         SIGHUP is ignored, both set before the application object exists.
//   stream: sends "n(int)" with 0, 1, 2... to CHANNEL from every pass of its loop.
//   listen: prints "MESSAGE SIZE" for each message on CHANNEL.
//   after: once its application object is gone, prints "SIGNAL default" or "SIGNAL
//          caught" for SIGTERM, SIGINT and SIGHUP, then raises SIGTERM and, should it
//          live on, says "outlived SIGTERM".
// Says "ready" once it runs its loop; when exec() returns, "exit CODE", and for
// stream "sent COUNT": how many messages send() said were written to the bus.
#include "qcopchannel.h"
#include "zapplication.h"

#include <QDataStream>
#include <QIODevice>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <unistd.h>

namespace {

void ownHandler(int)
{
    const char text[] = "own handler\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text, sizeof text - 1);
}

void say(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

bool hasDefaultAction(int signal)
{
    struct sigaction current = {};
    return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
           && current.sa_handler == SIG_DFL;
}

// What the framework leaves behind: every signal as the program found it.
int raiseAfterTheApplication(int argc, char **argv)
{
    {
        ZApplication app(argc, argv);
        QTimer::singleShot(0, &app, &ZApplication::quit);
        app.exec();
    }
    for (const auto &[signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}})
        std::printf("%s %s\n", name, hasDefaultAction(signal) ? "default" : "caught");
    std::fflush(stdout);
    ::raise(SIGTERM);
    say("outlived SIGTERM");
    return 0;
}

QByteArray number(qint32 n)
{
    QByteArray data;
    QDataStream(&data, QIODevice::WriteOnly) << n;
    return data;
}

} // namespace

int main(int argc, char **argv)
{
    const bool keep = argc == 2 && std::strcmp(argv[1], "keep") == 0;
    const bool stream = argc == 3 && std::strcmp(argv[1], "stream") == 0;
    const bool listen = argc == 3 && std::strcmp(argv[1], "listen") == 0;
    if (argc == 2 && std::strcmp(argv[1], "after") == 0)
        return raiseAfterTheApplication(argc, argv);
    if (!keep && !stream && !listen)
        return 2;
    if (keep) {
        std::signal(SIGTERM, &ownHandler);
        std::signal(SIGHUP, SIG_IGN);
    }
    ZApplication app(argc, argv);
    qint32 sent = 0;
    QTimer sender;
    if (stream) {
        const QByteArray channel(argv[2]);
        QObject::connect(&sender, &QTimer::timeout, &app, [&sent, channel] {
            if (QCopChannel::send(channel, "n(int)", number(sent)))
                ++sent;
        });
        sender.start(0);
    }
    std::unique_ptr<QCopChannel> listener;
    if (listen) {
        listener = std::make_unique<QCopChannel>(QByteArray(argv[2]));
        QObject::connect(listener.get(), &QCopChannel::received, &app, [](const QByteArray &message, const QByteArray &data) {
            std::printf("%s %lld\n", message.constData(), qlonglong(data.size()));
            std::fflush(stdout);
        });
    }
    QTimer::singleShot(0, &app, [] { say("ready"); });
    const int code = app.exec();
    std::printf("exit %d\n", code);
    if (stream)
        std::printf("sent %d\n", int(sent));
    return code;
}
