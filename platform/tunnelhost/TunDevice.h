#pragma once

#include "platform/types/Bytes.h"

#include <span>
#include <string>
#include <vector>

namespace korvel::platform {

// A layer-3 TUN interface without packet information headers. The interface exists while the device is
// open and disappears with it (also when the process dies).
class TunDevice {
public:
    // Creates the interface (throws std::system_error; std::invalid_argument for a bad name).
    explicit TunDevice(const std::string& name);
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    const std::string& name() const { return name_; }
    int index() const { return index_; }
    int fd() const { return fd_; }

    // Closes the device, which removes the interface; later reads and writes fail.
    void close();

    // Up to maxPackets packets that are waiting now; empty when none. One reader thread at a time.
    std::vector<Bytes> readAvailable(std::size_t maxPackets);
    // False when the kernel refused the packet or its queue is full.
    bool write(std::span<const std::uint8_t> packet);

private:
    std::string name_;
    // What readAvailable reads into: made once, not per call (it is as large as the largest packet).
    Bytes readBuffer_;
    int fd_ = -1;
    int index_ = 0;
};

} // namespace korvel::platform
