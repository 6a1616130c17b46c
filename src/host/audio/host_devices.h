#pragma once

// Audio, microphone, input and USB/IP devices of the host as the host service
// sees them. Their platform back ends fill the factories; until one does the
// factories answer none and the host runs without that device.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/settings/records/host_config.h"
#include "host/factory_seam.h"

namespace tolm::host {

class AudioCaptureSource {
  public:
    virtual ~AudioCaptureSource() = default;
    virtual std::string backend_name() const = 0;
    virtual void stop() = 0;
};

class AudioEncoder {
  public:
    virtual ~AudioEncoder() = default;
    virtual void stop() = 0;
};

class VirtualMicrophoneWriter {
  public:
    virtual ~VirtualMicrophoneWriter() = default;
    virtual bool start(std::string& error) = 0;
    virtual std::string backend_name() const = 0;
    virtual void stop() = 0;
};

// A game asked an injected controller to rumble.
struct ControllerHapticsEvent {
    std::uint32_t connection_id = 0;
    std::uint8_t controller = 0;
    std::uint16_t low_frequency = 0;
    std::uint16_t high_frequency = 0;
};

class InputInjector {
  public:
    virtual ~InputInjector() = default;
    virtual bool start(const HostConfig& config, std::string& error) = 0;
    virtual void stop() = 0;
    virtual std::string backend_name() const = 0;
    virtual bool supports_controller_injection() const = 0;
    virtual void set_controller_haptics_handler(
        std::function<void(const ControllerHapticsEvent&)> handler) = 0;
};

struct UsbIpVusbStatus {
    bool keyboard_ready = false;
    bool mouse_ready = false;
    std::string text;
    std::string detail;
};

class UsbIpVusbServer {
  public:
    virtual ~UsbIpVusbServer() = default;
    virtual bool start(const HostConfig& config, std::string& error) = 0;
    virtual UsbIpVusbStatus status() const = 0;
    virtual void stop() = 0;
};

using AudioCaptureSourceFactory = FactorySeam<AudioCaptureSource>;
using AudioEncoderFactory = FactorySeam<AudioEncoder, const HostConfig&>;
using VirtualMicrophoneWriterFactory = FactorySeam<VirtualMicrophoneWriter>;
using InputInjectorFactory = FactorySeam<InputInjector>;
using UsbIpVusbServerFactory = FactorySeam<UsbIpVusbServer>;

AudioCaptureSourceFactory& audio_capture_source_factory();
AudioEncoderFactory& audio_encoder_factory();
VirtualMicrophoneWriterFactory& virtual_microphone_writer_factory();
InputInjectorFactory& input_injector_factory();
UsbIpVusbServerFactory& usbip_vusbserver_factory();

std::unique_ptr<AudioCaptureSource> create_platform_audio_capture_source();
std::unique_ptr<AudioCaptureSource> create_synthetic_audio_capture_source();
std::unique_ptr<AudioEncoder> create_audio_encoder(const HostConfig& config);
std::unique_ptr<VirtualMicrophoneWriter> create_virtual_microphone_writer();
std::unique_ptr<InputInjector> create_platform_input_injector();
std::unique_ptr<UsbIpVusbServer> create_platform_usbip_vusbserver();

// Bit 0: the audio encoder can carry DRED. The Opus library this program is
// built with has no DRED, so the bit is never set here.
inline constexpr std::uint8_t kAudioEncoderDredCapable = 0x1;
std::uint8_t audio_encoder_capabilities(const HostConfig& config);

}  // namespace tolm::host
