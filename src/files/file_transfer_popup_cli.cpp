#include "files/file_transfer_popup_cli.h"

#include "app/runtime/unavailable_role.h"

namespace tolm::app {

bool handle_file_transfer_popup_cli(int argc, char** argv, int& exit_code) {
    return claim_unavailable_role(argc, argv, {"--file-transfer-popup"}, "the file-transfer popup",
                                  exit_code);
}

}  // namespace tolm::app
