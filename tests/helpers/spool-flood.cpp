// SPDX-License-Identifier: MIT
// spool-flood CHANNEL SENDER COUNT [PAUSE_US]: once a line arrives on standard input,
// sends COUNT queued messages "flood(int,int)" with SENDER and a sequence number,
// PAUSE_US apart, then prints what became of each, "SENDER SEQUENCE OUTCOME" (sent,
// spooled or dropped), and "done WORST", the longest single send in microseconds.
#include "ZMsg.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    QCoreApplication app(argc, argv);
    const QByteArray channel(argv[1]);
    const qint32 sender = qint32(std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);
    const useconds_t pause = argc == 5 ? useconds_t(std::atoi(argv[4])) : 0;
    char go[8];
    if (!std::fgets(go, sizeof go, stdin))
        return 3;
    std::vector<ZMsg::Outcome> outcomes;
    qint64 worstNs = 0;
    QElapsedTimer clock;
    for (qint32 i = 0; i < count; ++i) {
        ZMsg message(channel, "flood(int,int)", false);
        message << sender << i;
        clock.start();
        message.send();
        worstNs = qMax(worstNs, clock.nsecsElapsed());
        outcomes.push_back(message.outcome());
        if (pause)
            ::usleep(pause);
    }
    for (qint32 i = 0; i < count; ++i) {
        const ZMsg::Outcome outcome = outcomes[size_t(i)];
        std::printf("%d %d %s\n", sender, i,
                    outcome == ZMsg::Sent ? "sent" : outcome == ZMsg::Spooled ? "spooled" : "dropped");
    }
    std::printf("done %lld\n", worstNs / 1000);
    return 0;
}
