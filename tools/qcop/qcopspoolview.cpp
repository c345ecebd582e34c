// SPDX-License-Identifier: MIT
#include "qcopspoolview.h"

#include "appchannel.h"
#include "qcopargs.h"
#include "qcopcommand.h"
#include "qcopquote.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QCopSpoolView {

namespace {

using QCopCommand::Failed;
using QCopCommand::Ok;

// As the senders and receivers count it: a file last modified longer ago holds nothing.
constexpr time_t kStaleSeconds = 60;
// How long take() waits for senders to let the file go.
constexpr int kTakeTimeoutMs = 5000;
const char kSpoolDir[] = "/tmp";
const char kSpoolPrefix[] = "qcop-msg-";

int fail(int status, const QByteArray &text)
{
    std::fprintf(stderr, "qcop: %s\n", text.constData());
    return status;
}

QByteArray ownerName(uid_t uid)
{
    const passwd *user = ::getpwuid(uid);
    return user ? QByteArray(user->pw_name) : QByteArray::number(uid);
}

// Why a receiver would leave the file alone, with the words of qcop; empty when it
// would take it. The checks are QCopSpoolFile's: the file at the path itself (no
// link followed), regular, one link, this user's, writable by no one else.
QByteArray refusal(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link, which no receiver follows";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_nlink != 1)
        return "has " + QByteArray::number(qulonglong(st.st_nlink)) + " links";
    if (st.st_uid != ::geteuid())
        return "owned by " + ownerName(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "others may write it (mode " + QByteArray::number(st.st_mode & 07777, 8).rightJustified(4, '0') + ')';
    return QByteArray();
}

// What the platform would think of the file, from its status.
struct Facts
{
    struct stat st = {};
    qint64 records = 0;
    QByteArray error; // the reader's, where a record is torn or malformed
    bool stale() const { return std::time(nullptr) - st.st_mtime > kStaleSeconds; }
    qint64 age() const { return qint64(std::time(nullptr) - st.st_mtime); }
    QByteArray summary() const
    {
        QByteArray text = "records=" + QByteArray::number(records) + (error.isEmpty() ? "" : "+torn") + " age="
                          + QByteArray::number(age()) + "s owner=" + QCopQuote::token(ownerName(st.st_uid)) + ' ';
        if (const QByteArray why = refusal(st); !why.isEmpty())
            return text + "unused " + QCopQuote::quoted(QByteArrayView(why));
        return text + (stale() ? "stale" : "waiting");
    }
};

// The file the path names, opened as a receiver opens it: no link followed, without
// blocking (a FIFO must not hang the reader, nor /dev/zero feed it for ever). -1 with
// *why set when it cannot be read or a receiver would refuse it.
int openAsReceiver(const QByteArray &path, Facts *facts, QByteArray *why)
{
    if (::lstat(path.constData(), &facts->st) != 0) {
        *why = std::strerror(errno);
        return -1;
    }
    if (const QByteArray refused = refusal(facts->st); !refused.isEmpty()) {
        *why = "a receiver would refuse it: " + refused;
        return -1;
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened = {};
    if (fd < 0 || ::fstat(fd, &opened) != 0) {
        *why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Replaced since it was looked at: what is open now is looked at again.
    const QByteArray refused = refusal(opened);
    if (!refused.isEmpty() || opened.st_ino != facts->st.st_ino || opened.st_dev != facts->st.st_dev) {
        *why = refused.isEmpty() ? QByteArray("replaced while it was opened") : "a receiver would refuse it: " + refused;
        ::close(fd);
        return -1;
    }
    facts->st = opened;
    return fd;
}

// Reads every record from fd (which it closes), handing each to handle.
void readRecords(int fd, const QByteArray &path, Facts *facts,
                 const std::function<void(const QCopSpool::Record &)> &handle)
{
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    QCopSpool::Reader reader(&file, QCopSpoolFile::channelFor(path));
    while (const std::optional<QCopSpool::Record> record = reader.next()) {
        ++facts->records;
        handle(*record);
    }
    facts->error = reader.error().toLocal8Bit();
}

void printRecord(const QCopSpool::Record &record)
{
    QCopArgs::print(stdout, record.channel, record.message, record.data);
}

// The bytes of a record's line with its end, counted without keeping them.
qint64 lineBytes(const QCopSpool::Record &record)
{
    qint64 bytes = 1;
    QCopArgs::writeLine([&bytes](const char *, qsizetype size) { bytes += size; }, record.channel, record.message,
                        record.data);
    return bytes;
}

// Prints records while they keep within the limits; then only counts them, and
// says why it stopped.
struct Bounded
{
    qint64 maxRecords;
    qint64 maxBytes;
    qint64 printed = 0;
    qint64 printedBytes = 0;
    QByteArray stoppedBy; // empty while it prints

    void operator()(const QCopSpool::Record &record)
    {
        if (!stoppedBy.isEmpty())
            return;
        if (printed >= maxRecords) {
            stoppedBy = "--max " + QByteArray::number(maxRecords);
            return;
        }
        const qint64 bytes = lineBytes(record);
        if (printedBytes + bytes > maxBytes) {
            stoppedBy = "--max-bytes " + QByteArray::number(maxBytes) + " (the next line takes "
                        + QByteArray::number(bytes) + ')';
            return;
        }
        printRecord(record);
        ++printed;
        printedBytes += bytes;
    }
};

} // namespace

int show(const QByteArray &path, qint64 maxRecords, qint64 maxBytes)
{
    Facts facts;
    QByteArray why;
    const int fd = openAsReceiver(path, &facts, &why);
    if (fd < 0)
        return fail(Failed, "cannot read " + QCopQuote::token(path) + ": " + why);
    Bounded bounded{maxRecords, maxBytes, 0, 0, QByteArray()};
    readRecords(fd, path, &facts, std::ref(bounded));
    std::fflush(stdout);
    if (!bounded.stoppedBy.isEmpty())
        std::fprintf(stderr, "qcop: %s: printed %lld of %lld records, stopped at %s\n", QCopQuote::token(path).constData(),
                     qlonglong(bounded.printed), qlonglong(facts.records), bounded.stoppedBy.constData());
    if (!facts.error.isEmpty())
        return fail(Failed, QCopQuote::token(path) + ": " + facts.error);
    std::fprintf(stderr, "qcop: %s %s\n", QCopQuote::token(path).constData(), facts.summary().constData());
    return Ok;
}

int take(const QByteArray &path)
{
    const QByteArray name = QCopQuote::token(path);
    // Looked at first, so that the one line says why: the library's own refusal
    // (a warning) is left for a file that changes in between.
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return fail(Failed, "cannot take " + name + ": " + std::strerror(errno));
    if (const QByteArray why = refusal(st); !why.isEmpty())
        return fail(Failed, "cannot take " + name + ": a receiver would refuse it: " + why);
    QCopSpoolFile spool;
    switch (spool.openToTake(path, QCopSpoolFile::IfMissing::ReturnMissing, kTakeTimeoutMs)) {
    case QCopSpoolFile::Opened::Busy:
        return fail(Failed, name + " is held by another process");
    case QCopSpoolFile::Opened::Missing:
        return fail(Failed, "cannot take " + name + ": missing");
    case QCopSpoolFile::Opened::Refused:
        return fail(Failed, "cannot take " + name + ": not a spool file of this user's");
    case QCopSpoolFile::Opened::Locked:
        break;
    }
    const QString error = spool.take(&printRecord);
    if (!error.isEmpty())
        return fail(Failed, name + ": " + error.toLocal8Bit());
    return Ok;
}

int list()
{
    const QDir dir(QString::fromLatin1(kSpoolDir));
    const QStringList names = dir.entryList({QString::fromLatin1(kSpoolPrefix) + QLatin1Char('*')},
                                            QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        Facts facts;
        if (::lstat(path.constData(), &facts.st) != 0)
            continue; // gone meanwhile
        QByteArray why;
        const int fd = refusal(facts.st).isEmpty() ? openAsReceiver(path, &facts, &why) : -1;
        if (fd >= 0)
            readRecords(fd, path, &facts, [](const QCopSpool::Record &) {});
        const QByteArray channel = AppChannel::ofName(QFile::encodeName(name).mid(qsizetype(sizeof kSpoolPrefix - 1)));
        std::printf("%s %s %s\n", QCopQuote::token(path).constData(), QCopQuote::token(channel).constData(),
                    facts.summary().constData());
    }
    std::fflush(stdout);
    return Ok;
}

} // namespace QCopSpoolView
