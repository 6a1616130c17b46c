#include "host/service/status_figures.h"

namespace tolm::host {
namespace {

template <typename Map>
auto& slot(Map& map, const std::string& label, std::size_t index) {
    auto& values = map[label];
    if (values.size() <= index) values.resize(index + 1);
    return values[index];
}

// Every label the host keeps figures under, with its number of values.
struct LabelSize {
    const char* label;
    std::size_t size;
};
constexpr LabelSize kLabelSizes[] = {
    {"capturePerm", 1},
    {"edisp", 6},
    {"sdisp", 5},
    {"sdispHdr", 6},
    {"edispGuard", 3},
    {"encHdr", 9},
    {"chroma", 1},
    {"vcaps", 2},
    {"reconcile", 4},
    {"rsvlst", 6},
    {"captured", 1},
    {"encoded", 1},
    {"hwcap", 4},
    {"vfpsm", 3},
    {"venc", 2},
    {"veq", 3},
    {"mw", 4},
    {"vsend", 6},
    {"vtcb", 2},
    {"bitrate_apply", 4},
    {"vtprops", 3},
    {"sockpressure", 4},
    {"vnet", 7},
    {"vlat", 4},
    {"elat", 4},
    {"vworkers", 8},
    {"wakecoal", 3},
    {"vfanout", 7},
    {"vfanwrk", 3},
    {"vbuf", 6},
    {"venct", 5},
    {"venctmax", 5},
    {"venctavg", 5},
    {"videoPackets", 1},
    {"videoSent", 2},
    {"videoFail", 1},
    {"vbpdrop", 5},
    {"vsenderdrop", 2},
    {"vsenderdropage", 3},
    {"vrfi", 2},
    {"vqfull", 2},
    {"vhandoff", 2},
    {"vbatch", 2},
    {"vburst", 3},
    {"vpdropq", 2},
    {"simloss", 1},
    {"expdrop", 1},
    {"ctrldrop", 1},
    {"q", 4},
    {"qsend", 2},
    {"qfail", 3},
    {"qfull", 1},
    {"qnet", 5},
    {"qnetx", 5},
    {"bud", 5},
    {"budbypass", 1},
    {"budmeta", 3},
    {"budalias", 1},
    {"budpeers", 6},
    {"budcid", 5},
    {"budlive", 3},
    {"budpolldr", 9},
    {"budlisten", 12},
    {"budbatch", 3},
    {"buduso", 3},
    {"budcoal", 8},
    {"budcoalsave", 2},
    {"budseqsave", 2},
    {"budsendpath", 4},
    {"budlock", 15},
    {"budtstamp", 2},
    {"idr", 3},
    {"qidr", 5},
    {"dgramMailboxDrop", 1},
    {"buddiag", 7},
    {"budack", 4},
    {"budrel", 13},
    {"budrelwin", 6},
    {"buddiaglane", 20},
    {"budmedia", 2},
    {"budprod", 5},
    {"budic", 5},
    {"audioPerm", 1},
    {"audioPass", 1},
    {"audioDred", 2},
    {"mic", 3},
    {"micw", 4},
    {"aec", 2},
    {"inputPerm", 1},
    {"audioFrames", 1},
    {"audioCfg", 3},
    {"audioLane", 5},
    {"audioQ", 5},
    {"audioPace", 3},
    {"ownerlock", 3},
    {"ownerlockdrop", 2},
    {"inputPackets", 1},
    {"inputRt", 1},
    {"inputRel", 1},
    {"inputKbd", 1},
    {"inputMouseP", 1},
    {"inputCtl", 1},
    {"inputCtlCache", 1},
    {"inputCtlInject", 2},
    {"inputUsb", 4},
    {"inputBad", 1},
    {"inputUnhandled", 1},
    {"inputBlocked", 1},
    {"inputCoal", 1},
    {"inputFail", 1},
    {"inputRelease", 2},
    {"inputlat", 3},
    {"inputlatp", 2},
    {"inputcap", 3},
    {"inputMagic", 1},
    {"ctrl", 1},
    {"cpos", 4},
    {"cmove", 2},
    {"conly", 1},
    {"cpump", 3},
    {"cshape", 4},
    {"abr", 3},
    {"encbudget", 4},
    {"abrloss", 2},
    {"localbp", 3},
    {"budfb", 14},
    {"budfbflush", 5},
    {"abrClients", 136},
    {"gamecb", 1},
    {"stream", 2},
    {"fec", 2},
    {"present", 7},
    {"tool", 3},
    {"listen", 4},
    {"drestore", 5},
    {"dhdr", 3},
    {"p2p", 1},
    {"pair", 1},
    {"peer", 4},
    {"hb", 7},
    {"vdisp", 1},
};

}  // namespace

void reserve_host_status_figures(HostStatus& status) {
    for (const auto& [label, size] : kLabelSizes) {
        auto& values = status.diagnostics.figures[label];
        if (values.size() < size) values.resize(size);
    }
    for (const char* label : {"bitrate_apply", "encoder_config"}) {
        auto& texts = status.diagnostics.texts[label];
        if (texts.empty()) texts.resize(1);
    }
}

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
