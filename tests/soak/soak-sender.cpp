// SPDX-License-Identifier: MIT
// soak-sender ID LOG STOP CHANNEL...: sends numbered messages through ZMsg,
// soak(QString,int) with ID and 0, 1, 2..., to the CHANNELs in turn, in bursts of one
// to four a few milliseconds apart, until the file STOP exists. It sends from its
// event loop, so that it connects again when the bus is back. It logs (see soaklog.h)
// "try ID SEQ CHANNEL" before each send and "told ID SEQ sent|spooled|dropped [WHY]"
// after it, WHY the last warning the send gave; "end ID" when it stops.
#include "ZMsg.h"
#include "soaklog.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <random>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr int kMostInBurst = 4;
// Pauses short enough for senders to meet at the spool file's lock.
constexpr auto kLongestPause = 12ms;

QByteArray g_lastWarning;
QtMessageHandler g_previousHandler = nullptr;

void keepWarning(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_lastWarning = text.toUtf8().replace('\n', ' ');
    g_previousHandler(type, context, text);
}

const char *outcomeName(ZMsg::Outcome outcome)
{
    switch (outcome) {
    case ZMsg::Sent:
        return "sent";
    case ZMsg::Spooled:
        return "spooled";
    case ZMsg::Dropped:
        return "dropped";
    case ZMsg::NotSent:
        break;
    }
    return "unsent";
}

class Sender
{
public:
    Sender(QByteArray id, SoakLog &log, QByteArray stop, QList<QByteArray> channels)
        : m_id(std::move(id)), m_log(log), m_stop(std::move(stop)), m_channels(std::move(channels)),
          m_random(std::random_device{}())
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { burst(); });
    }

    void start() { m_timer.start(0); }

private:
    void burst()
    {
        struct stat st;
        if (::stat(m_stop.constData(), &st) == 0) {
            m_log.write("end " + m_id);
            QCoreApplication::quit();
            return;
        }
        const int count = std::uniform_int_distribution<int>(1, kMostInBurst)(m_random);
        for (int i = 0; i < count; ++i)
            sendOne();
        const auto pause = std::uniform_int_distribution<int>(0, int(kLongestPause.count()))(m_random);
        m_timer.start(std::chrono::milliseconds(pause));
    }

    void sendOne()
    {
        const qint32 seq = m_seq++;
        const QByteArray &channel = m_channels.at(seq % m_channels.size());
        const QByteArray tag = m_id + ' ' + QByteArray::number(seq);
        m_log.write("try " + tag + ' ' + channel);
        ZMsg message(channel, "soak(QString,int)");
        message << QString::fromUtf8(m_id) << seq;
        g_lastWarning.clear();
        message.send();
        QByteArray told = "told " + tag + ' ' + outcomeName(message.outcome());
        if (!g_lastWarning.isEmpty())
            told += ' ' + g_lastWarning;
        m_log.write(told);
    }

    QByteArray m_id;
    SoakLog &m_log;
    QByteArray m_stop;
    QList<QByteArray> m_channels;
    std::mt19937 m_random;
    QTimer m_timer;
    qint32 m_seq = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: soak-sender ID LOG STOP CHANNEL...\n");
        return 2;
    }
    SoakLog log(argv[2]);
    if (!log.isOpen())
        return 2;
    QCoreApplication app(argc, argv);
    g_previousHandler = qInstallMessageHandler(&keepWarning);
    QList<QByteArray> channels;
    for (int i = 4; i < argc; ++i)
        channels.append(QByteArray(argv[i]));
    Sender sender(QByteArray(argv[1]), log, QByteArray(argv[3]), channels);
    sender.start();
    return app.exec();
}
