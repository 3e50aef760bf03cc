// The pty server's loop: read what the host sends, hand it to the firmware, and write the
// answers' bytes to the pty each at the time its last bit would have arrived.
#include "sim/pic/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace sim::pic {
namespace {

struct Outgoing {
    Nanos at;
    BYTE value;
};

int MillisecondsUntil(Nanos at, Nanos now) {
    if (at <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

}  // namespace

std::unique_ptr<PtyServer> PtyServer::Start(std::unique_ptr<Firmware> firmware,
                                            std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return nullptr;
    };
    if (!firmware) {
        if (error && error->empty()) *error = "no model to serve";
        return nullptr;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail("cannot open a new pty");
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        const int saved = errno;
        close(master);
        errno = saved;
        return fail("cannot set up the pty");
    }
    // The other end starts raw at 1200 baud, so that nothing echoes or waits for a line
    // before the client has set the port up itself.
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B1200);
        cfsetospeed(&tio, B1200);
        tcsetattr(master, TCSANOW, &tio);
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int saved = errno;
        close(master);
        errno = saved;
        return fail("cannot create a pipe");
    }
    return std::unique_ptr<PtyServer>(
        new PtyServer(std::move(firmware), master, wake[0], wake[1], name));
}

PtyServer::PtyServer(std::unique_ptr<Firmware> firmware, int master, int wake_read, int wake_write,
                     std::string slave_path)
    : firmware_(std::move(firmware)),
      master_(master),
      wake_read_(wake_read),
      wake_write_(wake_write),
      slave_path_(std::move(slave_path)) {
    thread_ = std::thread([this] { Serve(); });
}

PtyServer::~PtyServer() {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_write_, &byte, 1);
    if (thread_.joinable()) thread_.join();
    close(master_);
    close(wake_read_);
    close(wake_write_);
}

void PtyServer::Serve() {
    const Nanos character = Firmware::CharacterTime();
    std::deque<Outgoing> outgoing;
    Nanos line_free{0};
    BYTE buffer[256];
    for (;;) {
        Nanos now = ce::clock::Now();
        while (!outgoing.empty() && outgoing.front().at <= now) {
            const BYTE value = outgoing.front().value;
            outgoing.pop_front();
            // A client that has gone misses the byte, as it would on a real line.
            [[maybe_unused]] ssize_t n = write(master_, &value, 1);
        }
        const int timeout = outgoing.empty() ? -1 : MillisecondsUntil(outgoing.front().at, now);
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) {
                for (const Transmission& t :
                     firmware_->Receive(buffer, static_cast<size_t>(n), ce::clock::Now())) {
                    Nanos at = std::max(t.start, line_free);
                    for (BYTE value : t.bytes) {
                        at += character;
                        outgoing.push_back({at, value});
                    }
                    line_free = at;
                }
                continue;
            }
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Nobody has the other end open: look again a little later.
            pollfd wake{wake_read_, POLLIN, 0};
            if (poll(&wake, 1, outgoing.empty() ? 50 : std::min(50, timeout)) > 0) return;
        }
    }
}

}  // namespace sim::pic
