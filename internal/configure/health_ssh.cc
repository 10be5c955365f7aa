/*
 * Reads one controller's health over SSH. A failed sign-in is classified into the record's Error,
 * Detail and LoginStatus. A failed file session gets a fixed message. Otherwise ReadHealth runs on
 * the connection and its file session.
 */
#include "internal/configure/health_ssh.h"

#include "internal/configure/health.h"
#include "internal/remote/sftp.h"

namespace kelva::configure {

ControllerHealth ReadControllerHealth(const std::string& host, const remote::Login& login,
                                      std::chrono::system_clock::time_point now) {
  ControllerHealth out;
  out.Health.Host = host;
  base::Expected<remote::Connection> conn = remote::Dial(host, login);
  if (!conn) {
    remote::LoginStatus st = remote::ClassifyLogin(conn.error(), login.Password, login.HasPassword,
                                                   login.HostKeys.get());
    out.Health.Error = st.Text;
    out.Health.Detail = st.Detail;
    out.LoginStatus = st.Status;
    return out;
  }
  remote::Client& client = *conn->client;
  base::Expected<std::unique_ptr<remote::Sftp>> sftp = remote::OpenSftp(client);
  if (!sftp) {
    out.Health.Error = "Could not open a file session.";
    out.Health.Detail = sftp.error().message();
    return out;
  }
  sshHealth health(client, **sftp);
  out.Health = ReadHealth(health, now);
  // ReadHealth returns a record with an empty Host, so the host is set again after the read.
  out.Health.Host = host;
  (*sftp)->Close();  // the file session first, then the connection
  return out;
}

}  // namespace kelva::configure
