// SPDX-License-Identifier: MIT
#include "velmaron.h"

#include "ZMsg.h"
#include "appchannel.h"
#include "qcopchannel.h"
#include "qcopregistry.h"
#include "zapplication.h"

#include <QFile>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// The launcher's own texts: unseen unless QT_LOGGING_RULES asks for "ezx.launcher".
Q_LOGGING_CATEGORY(lcLauncher, "ezx.launcher", QtWarningMsg)

namespace {

const char kLookFor[] = "dazadavod";
const char kKvmName[] = "kvm";
const char kSystemChannel[] = "EZX/System";
const char kReturnToIdle[] = "ReturnToIdle(int)";
const int kKvmIdleReason = -5000;
const int kSystemIdleReason = -5001;
const int kCloseKey = 0x1031;
const int kCmdlineBufferSize = 1024;
// Each name stands between two "!", so a lookup only ever matches a whole entry.
const char kSystemProcessNames[] = "!am!phone!messaging!brwdaemon!misc1!windowsserver!velmaron!vr!addrbk!br!";

enum class Output { Shown, Discarded };

// Runs a program found through PATH and waits for it; its status is logged, not
// looked at. Arguments stay arguments: nothing here is ever parsed by a shell.
void runAndWait(std::initializer_list<const char *> args, Output output)
{
    std::vector<char *> argv;
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (output == Output::Discarded) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = -1;
    const int error = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        qCDebug(lcLauncher, "cannot start %s: %s", argv[0], std::strerror(error));
        return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    QByteArray command;
    for (const char *arg : args)
        command += (command.isEmpty() ? "" : " ") + QByteArray(arg);
    qCDebug(lcLauncher, "%s: exit status %d", command.constData(),
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// What it has to say on a phone where nothing matches ("no process killed") is no news.
void runKillCommand()
{
    runAndWait({"busybox", "killall", "davoduv"}, Output::Discarded);
}

// The companion script speaks for itself, a missing one through the shell. "--": a
// folder named "-x" or "+x" is a folder, not shell options.
void runScript(const QByteArray &script)
{
    runAndWait({"sh", "--", script.constData()}, Output::Shown);
}

// The command line of a process with its separators made blanks, or the null
// string when the process has gone or has none.
QString readCmdline(int pid)
{
    char buffer[kCmdlineBufferSize];
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    FILE *file = std::fopen(path, "r");
    if (!file)
        return QString();
    size_t n = std::fread(buffer, 1, kCmdlineBufferSize - 1, file);
    std::fclose(file);
    if (n == 0)
        return QString();
    if (buffer[n - 1] == '\n')
        buffer[--n] = '\0';
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(buffer[i]) < 0x20)
            buffer[i] = ' ';
    }
    buffer[n] = '\0';
    return QString::fromLatin1(buffer, int(n));
}

} // namespace

Velmaron::Velmaron(QWidget *, const char *, WFlags)
    : ZKbMainWidget(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel)
{
    programDir = QString();
    buildProcList();
    programDir = getProgramDir();
    runScript((programDir + QLatin1String("/run.sh")).toLatin1());
    runKillCommand();
}

Velmaron::~Velmaron() = default;

QString Velmaron::getProgramDir()
{
    const QString path = QString::fromLatin1(ZApplication::instance()->argv()[0]);
    programDir = path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
    return programDir;
}

bool Velmaron::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == kCloseKey) {
        ZApplication::instance()->quit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void Velmaron::toLog(QString text, bool, bool)
{
    qCInfo(lcLauncher).noquote() << text;
}

void Velmaron::buildProcList()
{
    static DIR *dir = nullptr;
    toLog(QStringLiteral("Get runing proc"), false, false);
    raisePid = 0;
    dir = ::opendir("/proc");
    if (!dir) {
        toLog(QStringLiteral("Can't open /proc"), false, false);
        return;
    }
    // One question to the bus for the whole walk, answered as of its start.
    const QCopRegistry registered = QCopRegistry::snapshot();
    const int self = int(::getpid());
    // Built anew for every entry in the one buffer.
    QByteArray channel;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int pid = int(std::strtol(entry->d_name, nullptr, 10));
        // A launcher whose own path holds the word is no application to hand over to.
        if (pid == self)
            continue;
        AppChannel::setPid(&channel, pid);
        if (!registered.contains(channel))
            continue;
        const QString cmdline = readCmdline(pid);
        if (cmdline.isEmpty() || !cmdline.contains(QLatin1String(kLookFor)))
            continue;
        // Any process may take any channel: only the application itself counts.
        if (QCopRegistry::holderPid(channel) != pid) {
            toLog(QStringLiteral("App [") + QString::number(pid) + QStringLiteral("] does not hold its channel"), false, false);
            continue;
        }
        // A raise that never left is no hand-over: as if nothing had matched.
        if (pidToTop(pid))
            runKillCommand();
    }
    ::closedir(dir);
    dir = nullptr;
    toLog(QStringLiteral("Get runing proc: End"), false, false);
}

bool Velmaron::sendMes(int pid, QString message)
{
    return QCopChannel::send(AppChannel::ofPid(pid), message.toLatin1(), QByteArray());
}

void Velmaron::pidQuit(int pid)
{
    sendMes(pid, QStringLiteral("quickQuit()"));
}

bool Velmaron::pidKill(int pid)
{
    // 0 and below would signal a process group or every process there is.
    if (pid <= 0 || ::kill(pid, SIGKILL) < 0) {
        toLog(QStringLiteral("Error when kill a pid [") + QString::number(pid), false, false);
        return false;
    }
    toLog(QStringLiteral("Killed a pid [") + QString::number(pid), false, false);
    return true;
}

QString Velmaron::readFileLine(const QString &path)
{
    QString line;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return line;
    // Read rather than ask atEnd(), which compares with size(): files under /proc
    // report 0 and still hold text. At the end, readLine() gives the null string.
    QTextStream stream(&file);
    line = stream.readLine();
    file.close();
    return line;
}

bool Velmaron::processIsRuning(int pid)
{
    return readFileLine(QString::asprintf("/proc/%d/cmdline", pid)).length() > 0;
}

void Velmaron::goToIdle()
{
    toLog(QStringLiteral("Miniumized all app"), false, false);
    if (notifySystemIdle) {
        ZMsg system(kSystemChannel, kReturnToIdle, false);
        system << kSystemIdleReason;
        system.send();
    }
    ZMsg kvm(AppChannel::ofName(kKvmName), kReturnToIdle, false);
    kvm << kKvmIdleReason;
    kvm.send();
    if (raiseAfterIdle)
        sendMes(raisePid, QStringLiteral("raise()"));
    QCoreApplication::processEvents();
}

bool Velmaron::pidToTop(int pid)
{
    goToIdle();
    toLog(QStringLiteral("App [") + QString::number(pid) + QStringLiteral("] show"), false, false);
    if (!sendMes(pid, QStringLiteral("raise()"))) {
        // The front stays where it is: quitting now would leave the user with nothing.
        qCWarning(lcLauncher, "raise() to EZX/Application/%d was not sent: no hand-over, the start-up goes on", pid);
        return false;
    }
    QCoreApplication::processEvents();
    ZApplication::instance()->quit();
    return true;
}

bool Velmaron::procFilter(QString cmdline)
{
    if (!filterSystemProcs)
        return true;
    const QString needle = QLatin1Char('!') + extractExecName(cmdline) + QLatin1Char('!');
    return !QLatin1String(kSystemProcessNames).contains(needle);
}

QString Velmaron::extractExecName(QString cmdline)
{
    // The first argument ends at a NUL (raw /proc form) or a blank (as the scan reads it).
    qsizetype end = 0;
    while (end < cmdline.size() && cmdline.at(end) != QChar(0) && cmdline.at(end) != QLatin1Char(' '))
        ++end;
    const QString program = cmdline.left(end);
    return program.mid(program.lastIndexOf(QLatin1Char('/')) + 1);
}

void Velmaron::CreateWindow(QWidget *) {}
void Velmaron::createProcMenu() {}
void Velmaron::createAppMenu() {}
void Velmaron::buildAppList() {}
void Velmaron::addedProc(int) {}
void Velmaron::procFilterSh(QString) {}
QString Velmaron::getJavaFolderInSD() { return QString(); }
QString Velmaron::kvmToName() { return QString(); }
void Velmaron::nativIcon() {}

void Velmaron::about() {}
void Velmaron::lbProcSel(int) {}
void Velmaron::lbAppSel(int) {}

void Velmaron::slotRaise()
{
    toLog(QStringLiteral("slot_Raise()"), false, false);
    show();
}

void Velmaron::slotReturnToIdle(int reason)
{
    toLog(QStringLiteral("slot_ReturnToIdle(") + QString::number(reason) + QLatin1Char(')'), false, false);
    hide();
}

void Velmaron::menu_procShow() {}
void Velmaron::menu_procQuit() {}
void Velmaron::menu_procKill() {}
void Velmaron::menu_procInfo() {}
void Velmaron::menu_appSetting() {}
void Velmaron::menu_appDel() {}
void Velmaron::menu_appAdd() {}
void Velmaron::slotPageChanged(QWidget *) {}
