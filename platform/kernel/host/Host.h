// The host of quenwickd: the kernel layer with the capture driver above
// virtual smart card readers, every device served on a Unix socket of one
// directory (qw_wire.h), and the administration of readers and cards. The
// text handlers of the admin and devices sockets can be called directly on
// any connected descriptor (or, for admin, with one line).
#pragma once

#include "Server.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qwhost {

constexpr unsigned kMaxReaders = 64;

// A reader number: 1 to 4 decimal digits.
bool ParseSlot(const std::string &s, unsigned &slot);

struct HostReader;

class CHost {
public:
    CHost();
    ~CHost();
    CHost(const CHost &) = delete;
    CHost &operator=(const CHost &) = delete;

    // Prepares `dir`, loads both drivers, adds `readers` readers and listens
    // on every socket. 0: serving. Otherwise the exit status of quenwickd
    // (2: the directory is unusable or served by another host; 1: a driver
    // or a socket failed), with the reason logged. Stop undoes what Start
    // did, whatever it returned.
    int Start(const std::string &dir, unsigned readers, bool withCards);
    // Closes every connection, removes the readers and unloads the drivers:
    // 0, or 1 if a driver did not unload. Nothing to do if no driver loaded.
    int Stop();
    bool Loaded() const { return m_filter != nullptr; }

    // One admin command (without its '\n'): its answer, '\n' ended ("OK",
    // "OK <value>", "ERROR <text>"; LIST: READER lines and "END").
    std::string AdminCommand(const std::string &line);
    // Serves the admin socket, or the devices socket, on a connected
    // descriptor until the peer goes away (the caller closes fd).
    void ServeAdmin(int fd);
    void ServeDevices(int fd);
    // Connections still being served on the host's sockets.
    size_t LiveConnections();

private:
    bool AddReader(bool withCard, unsigned &slot, std::string &error);
    bool RemoveReader(unsigned slot, bool surprise, std::string &error);
    bool Card(unsigned slot, bool insert, std::string &error);
    std::vector<DeviceEntry> ListDevices();
    void Shutdown();

    std::string m_dir;
    PDRIVER_OBJECT m_filter = nullptr;
    PDRIVER_OBJECT m_vreader = nullptr;
    std::mutex m_lock; // the reader table; held across whole admin operations
    std::map<unsigned, std::unique_ptr<HostReader>> m_readers;
    std::vector<std::unique_ptr<HostReader>> m_retired; // removed; servers wait for their peers
    CDeviceDatabase m_database{[this] { return ListDevices(); }};
    CDeviceServer m_control;
    CListener m_devices;
    CListener m_admin;
};

} // namespace qwhost
