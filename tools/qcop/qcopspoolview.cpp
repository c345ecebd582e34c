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

// What the platform would think of the file, from its status.
struct Facts
{
    struct stat st = {};
    qint64 records = 0;
    QByteArray error; // the reader's, where a record is torn or malformed
    bool stale() const { return std::time(nullptr) - st.st_mtime > kStaleSeconds; }
    qint64 age() const { return qint64(std::time(nullptr) - st.st_mtime); }
    // Why senders and receivers leave it alone, or empty when they use it.
    QByteArray unused() const
    {
        if (!S_ISREG(st.st_mode))
            return "not a regular file";
        if (st.st_nlink != 1)
            return "has " + QByteArray::number(qulonglong(st.st_nlink)) + " links";
        if (st.st_uid != ::getuid())
            return "owned by " + ownerName(st.st_uid);
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return "others may write it (mode " + QByteArray::number(st.st_mode & 07777, 8) + ')';
        return QByteArray();
    }
    QByteArray summary() const
    {
        QByteArray text = "records=" + QByteArray::number(records) + (error.isEmpty() ? "" : "+torn") + " age="
                          + QByteArray::number(age()) + "s owner=" + QCopQuote::token(ownerName(st.st_uid)) + ' ';
        if (const QByteArray why = unused(); !why.isEmpty())
            return text + "unused " + QCopQuote::quoted(QByteArrayView(why));
        return text + (stale() ? "stale" : "waiting");
    }
};

// Opened without blocking: a FIFO must not hang the reader, nor
// /dev/zero feed it for ever.
int openToRead(const QByteArray &path, Facts *facts)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &facts->st) != 0 || !S_ISREG(facts->st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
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

} // namespace

int show(const QByteArray &path)
{
    Facts facts;
    const int fd = openToRead(path, &facts);
    if (fd < 0)
        return fail(Failed, "cannot read " + QCopQuote::token(path) + ": "
                                + (errno == EINVAL ? QByteArray("not a regular file") : QByteArray(std::strerror(errno))));
    readRecords(fd, path, &facts, &printRecord);
    if (!facts.error.isEmpty())
        return fail(Failed, QCopQuote::token(path) + ": " + facts.error);
    std::fflush(stdout);
    std::fprintf(stderr, "qcop: %s %s\n", QCopQuote::token(path).constData(), facts.summary().constData());
    return Ok;
}

int take(const QByteArray &path)
{
    const QByteArray name = QCopQuote::token(path);
    QCopSpoolFile spool;
    switch (spool.openToTake(path, false, kTakeTimeoutMs)) {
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
        const int fd = facts.unused().isEmpty() ? openToRead(path, &facts) : -1;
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
