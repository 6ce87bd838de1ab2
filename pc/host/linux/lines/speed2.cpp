// speed2.cpp - a tty speed that has no Bnnnn constant (7200 baud), through Linux's termios2.
// Kept apart: <asm/termbits.h> cannot share a file with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <stdint.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace real {

bool set_custom_speed(int fd, uint32_t baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace real
