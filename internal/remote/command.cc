// Running one shell command on a controller: a poll loop on the calling
// thread against the caller's deadline (libssh sessions are not shared
// between threads, so no helper task waits on the channel).
#include <libssh/callbacks.h>

#include <optional>

#include "internal/base/format.h"
#include "internal/remote/client_impl.h"

namespace kelva::remote {
namespace {

using Clock = std::chrono::steady_clock;

struct Exit {
  std::optional<int> status;
  bool signalled = false;
};

void OnExitStatus(ssh_session, ssh_channel, int status, void* data) {
  static_cast<Exit*>(data)->status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* data) {
  static_cast<Exit*>(data)->signalled = true;
}

struct Run {
  std::string out, err;   // err stays empty when combined
  Exit exit;
  bool timedOut = false;
  base::Error error;      // a failure other than an exit status
};

std::string LimitError(const std::string& cmd, std::chrono::nanoseconds limit) {
  return base::Quote(cmd) + " did not finish within " + base::FormatDuration(limit);
}

// Runs cmd, collecting stdout and stderr (into `out` alone when combined),
// until the remote side closes the channel or the deadline passes.
Run Execute(Client::Impl& c, const std::string& cmd, std::optional<Clock::time_point> deadline,
            bool combined) {
  Run run;
  ssh_channel ch = ssh_channel_new(c.session);
  if (!ch) {
    run.error = base::Error("ssh: open session: " + SessionError(c.session));
    return run;
  }
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &run.exit;
  cb.channel_exit_status_function = OnExitStatus;
  cb.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&cb);
  ssh_add_channel_callbacks(ch, &cb);
  // A channel freed before the server closed it lives on inside libssh until
  // the close arrives; it must not keep pointing at this stack frame.
  auto release = [&] {
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  };

  if (ssh_channel_open_session(ch) != SSH_OK) {
    run.error = base::Error("ssh: open session: " + SessionError(c.session));
    release();
    return run;
  }
  if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
    run.error = base::Error("ssh: start command: " + SessionError(c.session));
    release();
    return run;
  }

  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, c.session);
  char buf[32768];
  while (true) {
    bool any = false;
    for (int stream = 0; stream < 2; ++stream) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream);
      if (n == SSH_ERROR) {
        run.error = base::Error("ssh: connection lost: " + SessionError(c.session));
        break;
      }
      if (n > 0) {
        any = true;
        if (run.out.size() + run.err.size() + size_t(n) > kMaxOutput) {
          run.error = base::Error::With(
              base::Quote(cmd) + " printed more than 1 MiB of output and was stopped", OutputTooLong{});
          break;
        }
        (stream == 1 && !combined ? run.err : run.out).append(buf, size_t(n));
      }
    }
    if (run.error) break;
    bool exited = run.exit.status || run.exit.signalled;
    if (!any && (ssh_channel_is_closed(ch) || (ssh_channel_is_eof(ch) && exited))) break;
    int slice = any ? 0 : 200;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        run.timedOut = true;
        break;
      }
      if (left < slice) slice = int(left);
    }
    if (slice == 0) continue;
    // Lets libssh read and handle what arrived: after the remote EOF the
    // channel reads no longer do, and the exit status and close come later.
    if (ssh_event_dopoll(event, slice) == SSH_ERROR) {
      run.error = base::Error("ssh: connection lost: " + SessionError(c.session));
      break;
    }
  }
  ssh_event_remove_session(event, c.session);
  ssh_event_free(event);
  // Closing the channel ends the remote command's session; libssh does not
  // wait for the peer's answer here.
  release();
  if (!run.error && !run.timedOut && !run.exit.status && !run.exit.signalled) {
    if (!ssh_is_connected(c.session)) {
      run.error = base::Error("ssh: connection lost: " + SessionError(c.session));
    } else {
      run.error = base::Error("ssh: command exited without exit status or exit signal");
    }
  }
  return run;
}

std::optional<Clock::time_point> DeadlineIn(std::chrono::nanoseconds limit) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

base::Expected<std::string> CombinedResult(Run run) {
  if (run.error) return run.error;
  if (run.exit.status && *run.exit.status == 0) return std::move(run.out);
  if (run.exit.status) {
    return base::Error("Process exited with status " + std::to_string(*run.exit.status));
  }
  return base::Error("Process exited with a signal");
}

}  // namespace

base::Expected<std::string> Output(Client& c, const std::string& cmd) {
  return CombinedResult(Execute(c.impl(), cmd, std::nullopt, true));
}

base::Expected<std::string> OutputTimeout(Client& c, const std::string& cmd,
                                          std::chrono::nanoseconds limit) {
  Run run = Execute(c.impl(), cmd, DeadlineIn(limit), true);
  if (run.timedOut) return base::Error(LimitError(cmd, limit));
  return CombinedResult(std::move(run));
}

Result RunTimeout(Client& c, const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) {
  Run run = Execute(c.impl(), cmd, DeadlineIn(limit), false);
  Result r;
  if (err) *err = {};
  if (run.timedOut) {
    r.TimedOut = true;
    if (err) *err = base::Error(LimitError(cmd, limit));
    return r;
  }
  if (run.error) {
    // What a command printed past its limit is not kept.
    if (!run.error.As<OutputTooLong>()) {
      r.Stdout = std::move(run.out);
      r.Stderr = std::move(run.err);
    }
    if (err) *err = run.error;
    return r;
  }
  r.Stdout = std::move(run.out);
  r.Stderr = std::move(run.err);
  if (run.exit.status) r.Code = *run.exit.status;
  return r;
}

base::Expected<std::string> Client::Output(const std::string& cmd) { return remote::Output(*this, cmd); }

base::Expected<std::string> Client::OutputTimeout(const std::string& cmd, std::chrono::nanoseconds limit) {
  return remote::OutputTimeout(*this, cmd, limit);
}

Result Client::RunTimeout(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) {
  return remote::RunTimeout(*this, cmd, limit, err);
}

}  // namespace kelva::remote
