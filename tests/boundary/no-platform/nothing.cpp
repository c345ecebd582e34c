// SPDX-License-Identifier: MIT
// Deliberately empty: a library needs one source.
