/* A simulated controller's own wall clock. Preloaded into every program of
 * the controller (/etc/ld.so.preload in its /etc overlay), it shifts the
 * real-time clock by the offset in /etc/kelva-clock-offset (whole seconds,
 * may be negative) and shifts file times by the same offset, so that a file
 * written "now" carries the controller's "now" as `date` prints it. The
 * monotonic and boot clocks are never touched. Explicit file times given to
 * utimensat and friends are shifted back, so what a program sets is what it
 * reads. KELVA_REAL_CLOCK=1 in the environment turns the shift off (the
 * clock tool uses it to learn the machine's time). The offset file is read
 * again at most once a second. */
#define _GNU_SOURCE
/* glibc marks some arguments non-null that callers do pass as NULL. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

static long long cached_offset;
static long long next_read_ns;

static long long monotonic_ns(void) {
  struct timespec ts;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long offset(void) {
  const char* real = getenv("KELVA_REAL_CLOCK");
  if (real != NULL && real[0] == '1') return 0;
  long long now = monotonic_ns();
  if (now < __atomic_load_n(&next_read_ns, __ATOMIC_RELAXED)) {
    return __atomic_load_n(&cached_offset, __ATOMIC_RELAXED);
  }
  long long value = 0;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, "/etc/kelva-clock-offset", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[32];
    long n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    if (n > 0) {
      buf[n] = '\0';
      value = strtoll(buf, NULL, 10);
    }
  }
  __atomic_store_n(&cached_offset, value, __ATOMIC_RELAXED);
  __atomic_store_n(&next_read_ns, now + 1000000000LL, __ATOMIC_RELAXED);
  return value;
}

static int is_realtime(clockid_t c) {
  return c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE || c == CLOCK_TAI ||
         c == CLOCK_REALTIME_ALARM;
}

#define REAL(ret, name, ...)                                   \
  static ret (*real_##name)(__VA_ARGS__);                      \
  if (real_##name == NULL) real_##name = dlsym(RTLD_NEXT, #name)

int clock_gettime(clockid_t c, struct timespec* ts) {
  REAL(int, clock_gettime, clockid_t, struct timespec*);
  int rc = real_clock_gettime(c, ts);
  if (rc == 0 && is_realtime(c)) ts->tv_sec += offset();
  return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  REAL(int, gettimeofday, struct timeval*, void*);
  int rc = real_gettimeofday(tv, tz);
  if (rc == 0 && tv) tv->tv_sec += offset();
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

int timespec_get(struct timespec* ts, int base) {
  if (base != TIME_UTC) return 0;
  return clock_gettime(CLOCK_REALTIME, ts) == 0 ? base : 0;
}

/* File times: shifted on the way out, shifted back on the way in. */
static void shift_stat(struct stat* st, int rc) {
  if (rc != 0 || st == NULL) return;
  long long o = offset();
  st->st_atim.tv_sec += o;
  st->st_mtim.tv_sec += o;
  st->st_ctim.tv_sec += o;
}

int stat(const char* restrict path, struct stat* restrict st) {
  REAL(int, stat, const char*, struct stat*);
  int rc = real_stat(path, st);
  shift_stat(st, rc);
  return rc;
}

int lstat(const char* restrict path, struct stat* restrict st) {
  REAL(int, lstat, const char*, struct stat*);
  int rc = real_lstat(path, st);
  shift_stat(st, rc);
  return rc;
}

int fstat(int fd, struct stat* st) {
  REAL(int, fstat, int, struct stat*);
  int rc = real_fstat(fd, st);
  shift_stat(st, rc);
  return rc;
}

int fstatat(int dir, const char* restrict path, struct stat* restrict st, int flags) {
  REAL(int, fstatat, int, const char*, struct stat*, int);
  int rc = real_fstatat(dir, path, st, flags);
  shift_stat(st, rc);
  return rc;
}

static void shift_stat64(struct stat64* st, int rc) {
  if (rc != 0 || st == NULL) return;
  long long o = offset();
  st->st_atim.tv_sec += o;
  st->st_mtim.tv_sec += o;
  st->st_ctim.tv_sec += o;
}

int stat64(const char* restrict path, struct stat64* restrict st) {
  REAL(int, stat64, const char*, struct stat64*);
  int rc = real_stat64(path, st);
  shift_stat64(st, rc);
  return rc;
}

int lstat64(const char* restrict path, struct stat64* restrict st) {
  REAL(int, lstat64, const char*, struct stat64*);
  int rc = real_lstat64(path, st);
  shift_stat64(st, rc);
  return rc;
}

int fstat64(int fd, struct stat64* st) {
  REAL(int, fstat64, int, struct stat64*);
  int rc = real_fstat64(fd, st);
  shift_stat64(st, rc);
  return rc;
}

int fstatat64(int dir, const char* restrict path, struct stat64* restrict st, int flags) {
  REAL(int, fstatat64, int, const char*, struct stat64*, int);
  int rc = real_fstatat64(dir, path, st, flags);
  shift_stat64(st, rc);
  return rc;
}

int statx(int dir, const char* restrict path, int flags, unsigned int mask,
          struct statx* restrict stx) {
  REAL(int, statx, int, const char*, int, unsigned int, struct statx*);
  int rc = real_statx(dir, path, flags, mask, stx);
  if (rc == 0) {
    long long o = offset();
    stx->stx_atime.tv_sec += o;
    stx->stx_mtime.tv_sec += o;
    stx->stx_ctime.tv_sec += o;
    stx->stx_btime.tv_sec += o;
  }
  return rc;
}

static void unshift_times(const struct timespec in[2], struct timespec out[2]) {
  long long o = offset();
  for (int i = 0; i < 2; ++i) {
    out[i] = in[i];
    if (in[i].tv_nsec != UTIME_NOW && in[i].tv_nsec != UTIME_OMIT) out[i].tv_sec -= o;
  }
}

int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  REAL(int, utimensat, int, const char*, const struct timespec*, int);
  if (times == NULL) return real_utimensat(dir, path, NULL, flags);
  struct timespec t[2];
  unshift_times(times, t);
  return real_utimensat(dir, path, t, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  REAL(int, futimens, int, const struct timespec*);
  if (times == NULL) return real_futimens(fd, NULL);
  struct timespec t[2];
  unshift_times(times, t);
  return real_futimens(fd, t);
}

static const struct timespec* to_timespec(const struct timeval tv[2], struct timespec t[2]) {
  if (tv == NULL) return NULL;
  for (int i = 0; i < 2; ++i) {
    t[i].tv_sec = tv[i].tv_sec;
    t[i].tv_nsec = tv[i].tv_usec * 1000;
  }
  return t;
}

int utimes(const char* path, const struct timeval tv[2]) {
  struct timespec t[2];
  return utimensat(AT_FDCWD, path, to_timespec(tv, t), 0);
}
int lutimes(const char* path, const struct timeval tv[2]) {
  struct timespec t[2];
  return utimensat(AT_FDCWD, path, to_timespec(tv, t), AT_SYMLINK_NOFOLLOW);
}
int futimes(int fd, const struct timeval tv[2]) {
  struct timespec t[2];
  return futimens(fd, to_timespec(tv, t));
}

int utime(const char* path, const struct utimbuf* b) {
  if (b == NULL) return utimensat(AT_FDCWD, path, NULL, 0);
  struct timespec t[2] = {{b->actime, 0}, {b->modtime, 0}};
  return utimensat(AT_FDCWD, path, t, 0);
}
