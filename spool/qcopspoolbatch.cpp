// SPDX-License-Identifier: MIT
#include "qcopspoolbatch.h"

#include "qcopspoolrecord.h"

namespace QCopSpool {

void Batch::add(const Record &record)
{
    if (m_messages.empty() || m_messages.back() != record.message)
        m_messages.emplace_back(record.message.constData(), record.message.size()); // its own, not a view
    m_items.push_back({int(m_messages.size()) - 1, m_bytes.size(), record.data.size(), record.end});
    m_bytes.append(record.data);
}

QByteArray Batch::message(int i) const
{
    return m_messages[size_t(m_items[size_t(i)].message)];
}

QByteArray Batch::data(int i) const
{
    const Item &item = m_items[size_t(i)];
    return QByteArray(m_bytes.constData() + item.at, item.dataSize);
}

} // namespace QCopSpool
