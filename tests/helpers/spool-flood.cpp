// spool-flood CHANNEL SENDER COUNT: once a line arrives on standard input, sends
// COUNT queued messages "flood(int,int)" with SENDER and a sequence number.
#include "ZMsg.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    QCoreApplication app(argc, argv);
    const QByteArray channel(argv[1]);
    const qint32 sender = qint32(std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);
    char go[8];
    if (!std::fgets(go, sizeof go, stdin))
        return 3;
    for (qint32 i = 0; i < count; ++i) {
        ZMsg message(channel, "flood(int,int)", false);
        message << sender << i;
        message.send();
    }
    std::puts("done");
    return 0;
}
