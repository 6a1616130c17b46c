#include "host/service/status_figures.h"

namespace tolm::host {
namespace {

template <typename Map>
auto& slot(Map& map, const std::string& label, std::size_t index) {
    auto& values = map[label];
    if (values.size() <= index) values.resize(index + 1);
    return values[index];
}

}  // namespace

std::uint64_t status_figure(const HostStatus& status, const std::string& label, std::size_t index) {
    const auto found = status.diagnostics.figures.find(label);
    if (found == status.diagnostics.figures.end() || found->second.size() <= index) return 0;
    return found->second[index];
}

std::uint64_t& status_figure_slot(HostStatus& status, const std::string& label, std::size_t index) {
    return slot(status.diagnostics.figures, label, index);
}

bool status_flag(const HostStatus& status, const std::string& label, std::size_t index) {
    return status_figure(status, label, index) != 0;
}

const std::string& status_label_text(const HostStatus& status, const std::string& label,
                                     std::size_t index) {
    static const std::string empty;
    const auto found = status.diagnostics.texts.find(label);
    if (found == status.diagnostics.texts.end() || found->second.size() <= index) return empty;
    return found->second[index];
}

std::string& status_label_text_slot(HostStatus& status, const std::string& label,
                                    std::size_t index) {
    return slot(status.diagnostics.texts, label, index);
}

}  // namespace tolm::host
