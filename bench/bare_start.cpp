// Baseline for the launcher's start-up: the toolkit started, one question to the bus.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QDBusMessage question = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    question << QStringLiteral("org.qcop.Channel.cEZX_2fApplication_2fkvm");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(question);
    return reply.type() == QDBusMessage::ReplyMessage ? 0 : 1;
}
