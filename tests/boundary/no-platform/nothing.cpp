// Deliberately empty: a library needs one source.
