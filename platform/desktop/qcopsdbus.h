// SPDX-License-Identifier: MIT
#ifndef QCOPSDBUS_H
#define QCOPSDBUS_H

#include <memory>
#include <systemd/sd-bus.h>

// Owners of sd-bus objects, so that none is closed or released by hand.
namespace QCopSdBus {

// Closed, not flushed: a bus that does not read would only keep this process
// waiting, and a connection given up on is given up on whole.
struct BusClose
{
    void operator()(sd_bus *bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref
{
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Its call is forgotten with it: a reply that comes later finds no callback.
struct SlotUnref
{
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A connection of the user's session bus (DBUS_SESSION_BUS_ADDRESS, else the
// standard socket), not yet welcomed: opening does not wait for the bus. The
// negative errno when it cannot be opened.
inline int openUserBus(Bus &bus)
{
    sd_bus *opened = nullptr;
    const int r = sd_bus_open_user(&opened);
    bus.reset(r < 0 ? nullptr : opened);
    return r;
}

} // namespace QCopSdBus

#endif
