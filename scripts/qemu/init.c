/* PID 1 of the test initramfs: mounts /proc, prints a marker line and the
   kernel's command line on the console, and powers the machine off. Static,
   no C library: raw AArch64 Linux system calls. */
typedef unsigned long size_t;

static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}

enum { SYS_mkdirat = 34, SYS_mount = 40, SYS_openat = 56, SYS_close = 57, SYS_read = 63, SYS_write = 64, SYS_reboot = 142 };
#define AT_FDCWD (-100)

static size_t length(const char *s) {
  size_t n = 0;
  while (s[n] != 0) n++;
  return n;
}

static void put(int fd, const char *s) { sys6(SYS_write, fd, (long)s, (long)length(s), 0, 0, 0); }

void _start(void) {
  int console = (int)sys6(SYS_openat, AT_FDCWD, (long)"/dev/console", 2 /* O_RDWR */, 0, 0, 0);
  int out = console >= 0 ? console : 1;
  sys6(SYS_mkdirat, AT_FDCWD, (long)"/proc", 0555, 0, 0, 0);
  sys6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  put(out, "\nINITRAMFS-MARKER: test initramfs is running\n");
  static char line[4096];
  long got = -1;
  int fd = (int)sys6(SYS_openat, AT_FDCWD, (long)"/proc/cmdline", 0, 0, 0, 0);
  if (fd >= 0) {
    got = sys6(SYS_read, fd, (long)line, sizeof(line) - 1, 0, 0, 0);
    sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  }
  if (got < 0) got = 0;
  line[got] = 0;
  if (got > 0 && line[got - 1] == '\n') line[got - 1] = 0;
  put(out, "INITRAMFS-CMDLINE: [");
  put(out, line);
  put(out, "]\n");
  put(out, "INITRAMFS-END\n");
  sys6(SYS_reboot, 0xfee1dead, 672274793, 0x4321fedc /* power off */, 0, 0, 0);
  for (;;) {
  }
}
