#include "host/service/client_status_figures.h"

namespace tolm::host {

std::uint64_t& status_figure(HostStatus& status, const std::string& label, std::size_t index) {
    std::vector<std::uint64_t>& figures = status.diagnostics.figures[label];
    if (figures.size() <= index) figures.resize(index + 1, 0);
    return figures[index];
}

}  // namespace tolm::host
