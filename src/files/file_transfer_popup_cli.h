#pragma once

namespace tolm::app {

// Claims "--file-transfer-popup" and runs the file-transfer popup process.
bool handle_file_transfer_popup_cli(int argc, char** argv, int& exit_code);

}  // namespace tolm::app
