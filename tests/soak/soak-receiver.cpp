// SPDX-License-Identifier: MIT
// soak-receiver NAME LOG [--connect-after] [--nested]: an application listening as
// NAME that logs what reaches it (see soaklog.h):
//   "start PID NAME MODE", then "listening ok|failed" once listenAs() returns;
//   "got CHANNEL SENDER SEQ" for each soak(QString,int) message;
//   "other CHANNEL MESSAGE" for any other message, "garbled CHANNEL HEX" for a
//   soak message whose data does not decode;
//   "nest-begin", "nest-end" around a nested loop; "exit CODE" at its end, after the
//   application object is gone (what its teardown hands out comes before).
// --connect-after connects its handler only once listenAs() has returned, as an
// application may. --nested runs a nested event loop of 20 ms in the handler for
// every 16th message, as a modal dialog opened by a message would.
#include "soaklog.h"
#include "zapplication.h"

#include <QDataStream>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Long enough for senders to append and the receiver's file watch to fire meanwhile.
constexpr auto kNestedLoop = 20ms;
constexpr int kNestEvery = 16;

struct Options
{
    QByteArray name;
    const char *log = nullptr;
    bool connectAfter = false;
    bool nested = false;
};

bool parse(int argc, char **argv, Options *options)
{
    if (argc < 3)
        return false;
    options->name = argv[1];
    options->log = argv[2];
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--connect-after") == 0)
            options->connectAfter = true;
        else if (std::strcmp(argv[i], "--nested") == 0)
            options->nested = true;
        else
            return false;
    }
    return true;
}

class Receiver
{
public:
    Receiver(SoakLog &log, bool nested) : m_log(log), m_nested(nested) {}

    void attach(ZApplication *app) { m_app = app; }

    void onMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
    {
        if (message != "soak(QString,int)") {
            m_log.write("other " + channel + ' ' + message);
            return;
        }
        QDataStream in(data);
        QString sender;
        qint32 seq = 0;
        in >> sender >> seq;
        if (in.status() != QDataStream::Ok || !in.atEnd() || sender.isEmpty() || sender.contains(u' ')) {
            m_log.write("garbled " + channel + ' ' + data.toHex());
            return;
        }
        m_log.write("got " + channel + ' ' + sender.toUtf8() + ' ' + QByteArray::number(seq));
        if (m_nested && m_app && ++m_count % kNestEvery == 0 && m_depth == 0)
            runNestedLoop();
    }

private:
    // Messages keep coming in the nested loop; one level is enough to leave the
    // receiver's bookkeeping in the middle of a hand-out.
    void runNestedLoop()
    {
        ++m_depth;
        m_log.write("nest-begin");
        QTimer::singleShot(kNestedLoop, m_app, [this] { m_app->exit_loop(); });
        m_app->enter_loop();
        m_log.write("nest-end");
        --m_depth;
    }

    ZApplication *m_app = nullptr;
    SoakLog &m_log;
    bool m_nested;
    int m_count = 0;
    int m_depth = 0;
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: soak-receiver NAME LOG [--connect-after] [--nested]\n");
        return 2;
    }
    SoakLog log(options.log);
    if (!log.isOpen())
        return 2;
    int code = 0;
    // Outlives the application object, whose teardown still hands messages out.
    Receiver receiver(log, options.nested);
    {
        ZApplication app(argc, argv);
        receiver.attach(&app);
        const QByteArray mode = QByteArray(options.connectAfter ? "connect-after" : "connect-before")
                                + (options.nested ? ",nested" : "");
        log.write("start " + QByteArray::number(::getpid()) + ' ' + options.name + ' ' + mode);
        const auto connect = [&] {
            QObject::connect(&app, &ZApplication::appMessage, &app,
                             [&receiver](const QByteArray &channel, const QByteArray &message,
                                         const QByteArray &data) { receiver.onMessage(channel, message, data); });
        };
        if (!options.connectAfter)
            connect();
        const bool registered = app.listenAs(options.name);
        if (options.connectAfter)
            connect();
        log.write(registered ? "listening ok" : "listening failed");
        code = app.exec();
        // The teardown runs no nested loop: the application is going.
        receiver.attach(nullptr);
    }
    log.write("exit " + QByteArray::number(code));
    return code;
}
