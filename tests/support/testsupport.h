// SPDX-License-Identifier: MIT
#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// Everything the tests share, one concern a header:
//   privatebus.h  PrivateBus, a dbus-daemon of the test's own
//   child.h       Child (a process read line by line), run()
//   loopprobe.h   LoopProbe, a round trip with a child's event loop
//   buswatch.h    BusWatch, an independent peer that sees every QCop message
//   busrelay.h    BusRelay, a relay to the bus that hangs up on chosen calls
//   qcoppeers.h   appChannel(), waitRegistered(), listener(), printedBeforeMarker()
//   quitprobe.h   QuitProbe, whether this application was asked to quit
//   sanitizer.h   kSanitized, children's sanitizer options
//   busybox.h     RecordingBusybox, shellQuoted()
//   spoolguard.h  SpoolGuard, a spool file kept out of the way and given back
//   spoolrecords.h readSpool(), the records of spool file bytes
//   encoding.h    encode(), QCop data blocks
//   files.h       readFile(), writeFile(), named file modes
#include "busybox.h"
#include "busrelay.h"
#include "buswatch.h"
#include "child.h"
#include "encoding.h"
#include "files.h"
#include "loopprobe.h"
#include "privatebus.h"
#include "qcoppeers.h"
#include "quitprobe.h"
#include "sanitizer.h"
#include "spoolguard.h"
#include "spoolrecords.h"

#include "zapplication.h"

#include <QtTest>

#include <unistd.h>

// Skips the current test, not the whole class, unless it runs as root.
#define EZX_REQUIRE_ROOT(why)                     \
    do {                                          \
        if (::geteuid() != 0)                     \
            QSKIP("needs root to " why);          \
    } while (false)

// A test program on a bus of its own, with the framework's application object.
#define EZX_TEST_MAIN(TestClass)                                   \
    int main(int argc, char **argv)                                \
    {                                                              \
        TestSupport::PrivateBus bus;                               \
        if (!bus.start())                                          \
            return 1;                                              \
        ZApplication app(argc, argv);                              \
        TestClass test;                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                 \
        return QTest::qExec(&test, argc, argv);                    \
    }

#endif
