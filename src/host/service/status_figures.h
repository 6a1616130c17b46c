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
// Creates every label with all its values (keeping what is there), so that
// later writes only change values in place: the status line reads the
// figures without a lock while workers update them, which is only safe while
// no writer inserts a label or grows its list. The service calls it on its
// status at construction and after every reset of the status.
void reserve_host_status_figures(HostStatus& status);

std::uint64_t status_figure(const HostStatus& status, const std::string& label, std::size_t index);
std::uint64_t& status_figure_slot(HostStatus& status, const std::string& label, std::size_t index);
bool status_flag(const HostStatus& status, const std::string& label, std::size_t index);
const std::string& status_label_text(const HostStatus& status, const std::string& label,
                                     std::size_t index);
std::string& status_label_text_slot(HostStatus& status, const std::string& label,
                                    std::size_t index);

}  // namespace tolm::host
