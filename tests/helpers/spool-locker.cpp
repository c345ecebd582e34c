// SPDX-License-Identifier: MIT
// spool-locker FILE: takes the exclusive lock on FILE, says "locked", and holds it
// until its standard input closes or it is killed.
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
        return 1;
    std::puts("locked");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
