// SPDX-License-Identifier: MIT
#ifndef SANITIZER_H
#define SANITIZER_H

#include <QProcessEnvironment>

namespace TestSupport {

// A build with AddressSanitizer and UBSan (EZX_SANITIZE): what a test measures of a
// process's memory holds the sanitizer's shadow, redzones and quarantine too.
constexpr bool kSanitized =
#ifdef EZX_SANITIZED
    true;
#else
    false;
#endif

// env with OPTION added to ASAN_OPTIONS in a sanitized build; env as it is otherwise.
QProcessEnvironment withAsanOption(QProcessEnvironment env, const QString &option);

// For a child whose peak memory a test measures: in a sanitized build it runs without
// ASan's quarantine, which holds on to freed blocks (up to 256 MB) to catch their use,
// so that its peak is what the code holds. Says so in the test's log.
QProcessEnvironment forMeasuredMemory(QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

} // namespace TestSupport

#endif
