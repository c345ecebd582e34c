// SPDX-License-Identifier: MIT
#ifndef QCOPSPOOLBATCH_H
#define QCOPSPOOLBATCH_H

#include "ezx_spool_export.h"

#include <QByteArray>

#include <vector>

namespace QCopSpool {

struct Record;

// Records read from a spool file under its lock, kept to be handed out once the lock
// is let go: their data in one block and each message signature once, so that
// holding a thousand costs little more than reading them.
class EZX_SPOOL_EXPORT Batch
{
public:
    // Keeps a copy of the record's message and data, and where it ends.
    void add(const Record &record);
    // How many records it holds.
    int size() const { return int(m_items.size()); }
    // Whether it holds none.
    bool isEmpty() const { return m_items.empty(); }
    // The signature of record i, counted from 0 in the order added.
    QByteArray message(int i) const;
    // The data block of record i.
    QByteArray data(int i) const;
    // Where record i ends in the file.
    qint64 end(int i) const { return m_items[size_t(i)].end; }

private:
    struct Item
    {
        int message; // in m_messages
        qsizetype at;
        qsizetype dataSize;
        qint64 end;
    };
    QByteArray m_bytes;
    std::vector<QByteArray> m_messages; // a run of records mostly has one
    std::vector<Item> m_items;
};

} // namespace QCopSpool

#endif
