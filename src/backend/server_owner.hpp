// Whether the port handed to a local server is served by that server. The shell learns a free
// port, lets it go and hands its number to the server, which binds it itself; in that gap any
// local user may bind it first and answer the launcher's health check with a page of their
// own. So the start answers the address only once the kernel shows that the socket listening
// there is held by the launched process, and no socket of anyone else listens on that port.
// While that socket lives nobody else can bind the port (another user cannot share it).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "backend/process.hpp"
#include "shell/platform.hpp"

namespace vorblin::backend {

enum class PortOwner {
    Ours,     // our server listens where the launcher connects (127.0.0.1), nobody else does
    NotYet,   // nobody listens there yet
    Foreign,  // a socket that is not our server's listens on the port
};

// Decides from the port's listeners and the sockets our server holds. A listener on another
// address of the port counts as foreign too: the port was handed to our server alone.
PortOwner port_owner(std::span<const platform::TcpListener> listeners, std::span<const std::uint64_t> ours);

// Why a launched server is not taken.
enum class OwnerTrouble {
    Taken,      // someone else listens on the port
    Ended,      // the server ended before it listened
    TimedOut,   // it did not listen in time
    Unknown,    // the kernel does not tell who listens
    Cancelled,  // `cancelled` said so (the shell is on its way out)
};

// The German message for the start, and the line for backend.log.
std::string owner_trouble_message(OwnerTrouble trouble);
std::string owner_trouble_log(OwnerTrouble trouble, std::uint16_t port);

// Waits until `server` listens on 127.0.0.1:`port`, checking the listeners' owner each time;
// never collects the server's exit.
std::expected<void, OwnerTrouble> await_own_listener(Child& server, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled);

inline constexpr std::chrono::seconds listen_wait { 45 };

// How long the wait for the listener pauses after its look number `look` (from 0): short at first,
// for a server that listens at once, and then never longer than about a frame, because the page
// is told where the server is only once it has been seen listening, and each look costs only a
// read of the kernel's socket tables.
std::chrono::milliseconds listener_look_pause(unsigned look) noexcept;

}  // namespace vorblin::backend
