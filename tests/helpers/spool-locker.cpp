// SPDX-License-Identifier: MIT
// spool-locker FILE [shared]: takes the lock on FILE, exclusive (as a receiver or a
// sender of the older kind) or shared (as a sender), says "locked", and holds it
// until its standard input closes or it is killed.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "shared") == 0))
        return 2;
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0 || flock(fd, argc == 3 ? LOCK_SH : LOCK_EX) != 0)
        return 1;
    std::puts("locked");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
