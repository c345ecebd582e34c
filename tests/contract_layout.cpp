// SPDX-License-Identifier: MIT
// The contract's classes as an application compiles them: each is its Qt base and
// one pointer to what the implementation keeps, so that a platform can keep what it
// needs without changing their size. Built with QT_NO_KEYWORDS, as KF6 builds.
#include <Toolkit>

#include <QApplication>
#include <QObject>
#include <QWidget>

namespace {
constexpr std::size_t pointer = sizeof(void *);
} // namespace

static_assert(sizeof(QCopChannel) == sizeof(QObject) + pointer);
static_assert(sizeof(ZApplication) == sizeof(QApplication) + pointer);
static_assert(sizeof(ZMainWidget) == sizeof(QWidget) + pointer);
// Keypad-driven or not, a main widget keeps its state in the one private part.
static_assert(sizeof(ZKbMainWidget) == sizeof(ZMainWidget));
// A value with no Qt base: the shared snapshot alone.
static_assert(sizeof(QCopRegistry) == pointer);
