// SPDX-License-Identifier: MIT
#ifndef ENCODING_H
#define ENCODING_H

#include <QByteArray>
#include <QDataStream>

namespace TestSupport {

// A QCop data block: the values one after another in QDataStream's encoding, as ZMsg,
// qcop and the phone's applications write their arguments. encode(qint32(-5000)) is
// the argument of "ReturnToIdle(int)".
template<typename... Values>
QByteArray encode(const Values &...values)
{
    static_assert(sizeof...(Values) > 0, "a message without arguments has an empty data block");
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    (out << ... << values);
    return data;
}

} // namespace TestSupport

#endif
