#include "host/audio/host_devices.h"

namespace tolm::host {

AudioCaptureSourceFactory& audio_capture_source_factory() {
    static AudioCaptureSourceFactory seam;
    return seam;
}
AudioEncoderFactory& audio_encoder_factory() {
    static AudioEncoderFactory seam;
    return seam;
}
VirtualMicrophoneWriterFactory& virtual_microphone_writer_factory() {
    static VirtualMicrophoneWriterFactory seam;
    return seam;
}
InputInjectorFactory& input_injector_factory() {
    static InputInjectorFactory seam;
    return seam;
}
UsbIpVusbServerFactory& usbip_vusbserver_factory() {
    static UsbIpVusbServerFactory seam;
    return seam;
}

std::unique_ptr<AudioCaptureSource> create_platform_audio_capture_source() {
    return audio_capture_source_factory().create();
}
std::unique_ptr<AudioCaptureSource> create_synthetic_audio_capture_source() {
    return audio_capture_source_factory().create();
}
std::unique_ptr<AudioEncoder> create_audio_encoder(const HostConfig& config) {
    return audio_encoder_factory().create(config);
}
std::unique_ptr<VirtualMicrophoneWriter> create_virtual_microphone_writer() {
    return virtual_microphone_writer_factory().create();
}
std::unique_ptr<InputInjector> create_platform_input_injector() {
    return input_injector_factory().create();
}
std::unique_ptr<UsbIpVusbServer> create_platform_usbip_vusbserver() {
    return usbip_vusbserver_factory().create();
}

std::uint8_t audio_encoder_capabilities(const HostConfig&) {
    // Debian's Opus (1.3) has no DRED; the bit stays clear whatever is asked.
    return 0;
}

}  // namespace tolm::host
