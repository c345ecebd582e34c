// SPDX-License-Identifier: MIT
#include "sanitizer.h"

#include <QtTest>

namespace TestSupport {

QProcessEnvironment withAsanOption(QProcessEnvironment env, const QString &option)
{
    if (!kSanitized)
        return env;
    const QString given = env.value(QStringLiteral("ASAN_OPTIONS"));
    // The last of two settings wins: ours, after what the run asked for.
    env.insert(QStringLiteral("ASAN_OPTIONS"), given.isEmpty() ? option : given + QLatin1Char(':') + option);
    return env;
}

QProcessEnvironment forMeasuredMemory(QProcessEnvironment env)
{
    if (kSanitized)
        qInfo("sanitized build: the measured child runs without ASan's quarantine");
    return withAsanOption(env, QStringLiteral("quarantine_size_mb=0:thread_local_quarantine_size_kb=0"));
}

} // namespace TestSupport
