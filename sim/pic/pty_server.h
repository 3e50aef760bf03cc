// Serves the microcontroller model on a new pty, in real time: a driver, a test or a
// person's terminal program opens the pty's other end (its path is SlavePath()) as a
// serial port at 1200 baud and talks to the model as to the real chip. Answers leave one
// byte every character time, as the chip's UART sends them. A host thread does the I/O,
// so this belongs to the real-time clock.
//
//   auto server = sim::pic::PtyServer::Start(sim::pic::MakeFirmware(config, &error), &error);
//   std::printf("%s\n", server->SlavePath().c_str());
//   ...
//   server.reset();   // stops serving and closes the pty
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "sim/pic/firmware.h"

namespace sim::pic {

class PtyServer {
  public:
    // Opens a new pty and starts serving; null with a message on failure.
    static std::unique_ptr<PtyServer> Start(std::unique_ptr<Firmware> firmware, std::string* error);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    const std::string& SlavePath() const { return slave_path_; }
    Firmware& firmware() { return *firmware_; }

  private:
    PtyServer(std::unique_ptr<Firmware> firmware, int master, int wake_read, int wake_write,
              std::string slave_path);
    void Serve();

    std::unique_ptr<Firmware> firmware_;
    int master_;
    int wake_read_;
    int wake_write_;
    std::string slave_path_;
    std::thread thread_;
};

}  // namespace sim::pic
