#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/settings/records/host_status.h"

namespace tolm::host {

// The host status keeps most of its figures per status label
// (`diagnostics.figures`, `diagnostics.texts`), each label's values in the
// order the status text prints them. These read a value (0 or empty when
// nobody wrote it yet) and give a writable one (the label's list grows to
// hold it).
std::uint64_t status_figure(const HostStatus& status, const std::string& label, std::size_t index);
std::uint64_t& status_figure_slot(HostStatus& status, const std::string& label, std::size_t index);
bool status_flag(const HostStatus& status, const std::string& label, std::size_t index);
const std::string& status_label_text(const HostStatus& status, const std::string& label,
                                     std::size_t index);
std::string& status_label_text_slot(HostStatus& status, const std::string& label,
                                    std::size_t index);

}  // namespace tolm::host
