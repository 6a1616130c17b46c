#pragma once

namespace tolm::integration {

// Claims the Windows service options ("--windows-system-host",
// "--install-windows-service", "--uninstall-windows-service",
// "--windows-service", "--windows-service-child" and its variants) and runs
// that role.
bool handle_windows_service_cli(int argc, char** argv, int& exit_code);

// Selects the state directory of a Windows-service role before anything reads
// it; true when nothing had to be prepared or the preparation worked.
bool prepare_windows_service_state_dir(int argc, char** argv);

// This process runs as a child of the Windows service.
bool windows_service_child_mode();

}  // namespace tolm::integration
