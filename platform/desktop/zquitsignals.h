// SPDX-License-Identifier: MIT
#ifndef ZQUITSIGNALS_H
#define ZQUITSIGNALS_H

#include <QObject>

#include <memory>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP as events of the event loop: each one that still has
// its default action (one that would end the process on the spot) is caught while
// this object lives, and arrived() is emitted from the loop. A signal the program
// handles or ignores on its own is left to it; a program started from here gets the
// default action back, as for any caught signal.
class ZQuitSignals : public QObject
{
    Q_OBJECT
public:
    explicit ZQuitSignals(QObject *parent = nullptr);
    // Gives the signals their default action back.
    ~ZQuitSignals() override;

    // Whether any of the three is caught here.
    bool catchesAny() const { return m_caught != 0; }

Q_SIGNALS:
    void arrived(int signal);

private:
    void readSignals();

    int m_pipe[2] = {-1, -1};
    unsigned m_caught = 0; // bit per signal number
    std::unique_ptr<QSocketNotifier> m_notifier;
};

#endif
