/* A stand-in control runtime for the runtime install's plant tests: a small
 * native program that an install sends in place of the runtime and that
 * misbehaves as the controller's /etc/kelva-test-runtime tells it, read once
 * at start, one word per line:
 *
 *   exit-after N    exits with status 1 after N seconds
 *   exit-once-after N  the same, once: a copy started after that one runs on
 *   no-start        writes no RUNTIME_START to the event log
 *   wrong-pid       writes a RUNTIME_START with PID 1
 *   rewrite-tables  adds a digital output address to test.db
 *
 * Without the file it writes its RUNTIME_START (version and PID, as the
 * runtime does) to /var/www/KELVA/log.db through the controller's sqlite3 and
 * runs until it is signalled. It carries the version marker and the event-log
 * marker the install looks for in a program.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kVersionMarker[] = "PLC_VER=15.9.0";
static const char kAuditMarker[] = "CREATE TABLE IF NOT EXISTS AuditEvent";
static const char kVersion[] = "15.9.0";

/* Runs sqlite3 on a database with one statement; the exit status. */
static int sqlite(const char *db, const char *sql) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execl("/usr/bin/sqlite3", "sqlite3", "-bail", db, sql, (char *)NULL);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(void) {
  /* Keeps both markers in the program file. */
  volatile size_t keep = strlen(kVersionMarker) + strlen(kAuditMarker);
  (void)keep;

  int exit_after = 0, once = 0, no_start = 0, wrong_pid = 0, rewrite = 0;
  FILE *f = fopen("/etc/kelva-test-runtime", "r");
  if (f) {
    char line[128];
    while (fgets(line, sizeof line, f)) {
      if (sscanf(line, "exit-after %d", &exit_after) == 1) continue;
      if (sscanf(line, "exit-once-after %d", &exit_after) == 1) {
        once = 1;
        continue;
      }
      if (strncmp(line, "no-start", 8) == 0) no_start = 1;
      if (strncmp(line, "wrong-pid", 9) == 0) wrong_pid = 1;
      if (strncmp(line, "rewrite-tables", 14) == 0) rewrite = 1;
    }
    fclose(f);
  }

  if (!no_start) {
    char sql[512];
    snprintf(sql, sizeof sql,
             "INSERT INTO AuditEvent (Utc, Ms, MonoMs, RunId, Tick, Severity, Category, Code, SubjectType, "
             "Details) VALUES (strftime('%%s', 'now'), 0, 0, 0, 0, 1, 'SYSTEM', 'RUNTIME_START', 'SYSTEM', "
             "'{\"version\":\"%s\",\"pid\":%d}')",
             kVersion, wrong_pid ? 1 : (int)getpid());
    if (sqlite("/var/www/KELVA/log.db", sql) != 0) fprintf(stderr, "test runtime: could not write RUNTIME_START\n");
  }
  if (rewrite && sqlite("/var/www/KELVA/test.db", "INSERT INTO DOAddress (Name) VALUES ('added by the test runtime')") != 0) {
    fprintf(stderr, "test runtime: could not rewrite the address tables\n");
  }
  static const char kExited[] = "/run/kelva-test-runtime-exited";
  if (exit_after > 0 && !(once && access(kExited, F_OK) == 0)) {
    sleep((unsigned)exit_after);
    if (once) {
      FILE *m = fopen(kExited, "w");
      if (m) fclose(m);
    }
    return 1;
  }
  for (;;) pause();
}
