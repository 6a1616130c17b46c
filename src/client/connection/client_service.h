#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/settings/records/client_config.h"
#include "app/settings/records/client_status.h"
#include "app/settings/records/remote_host.h"

namespace tolm::client {

// A client's access to the computer list and its one session. This build
// signs in offline and lists computers, but has no session transport yet:
// starting a session reports that it is not available.
class ClientService {
  public:
    explicit ClientService(ClientConfig config);

    // Without a backend any non-empty account name and password sign in
    // locally; with one, backend sign-in is not available in this build.
    bool login(const std::string& email, const std::string& password);

    // Without a backend the list is empty; with one it is not available yet.
    bool refresh_hosts(const std::string& selection);
    const std::vector<RemoteHost>& hosts() const { return hosts_; }

    bool start_session(std::size_t host_index);
    void stop_session();

    const ClientStatus& status() const { return status_; }
    const std::string& status_text() const { return status_text_; }

  private:
    ClientConfig config_;
    std::vector<RemoteHost> hosts_;
    ClientStatus status_;
    std::string status_text_;
};

}  // namespace tolm::client
