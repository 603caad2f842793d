#include "backend/server_owner.hpp"

#include <algorithm>
#include <array>

namespace vorblin::backend {

namespace {

// Whether a listener on this address takes connections to 127.0.0.1.
bool reaches_loopback(const platform::TcpListener& listener)
{
    const auto& a = listener.address;
    const bool v4_any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool v4_loopback = a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
    if (!listener.ipv6)
        return v4_any || v4_loopback;
    // The IPv6 wildcard (a dual-stack socket), or an IPv4-mapped 0.0.0.0 or 127.0.0.1.
    const bool zero_prefix = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
    if (!zero_prefix)
        return false;
    if (std::all_of(a.begin() + 10, a.end(), [](std::uint8_t b) { return b == 0; }))
        return true;
    if (a[10] != 0xff || a[11] != 0xff)
        return false;
    const bool mapped_any = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
    const bool mapped_loopback = a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1;
    return mapped_any || mapped_loopback;
}

// A server that ended before it listened most often found its port taken (the backend ends
// when it cannot bind): that is the trouble to report then, and worth another port.
OwnerTrouble ended_trouble(std::uint16_t port)
{
    auto listeners = platform::tcp_listeners(port);
    return listeners && !listeners->empty() ? OwnerTrouble::Taken : OwnerTrouble::Ended;
}

}  // namespace

PortOwner port_owner(std::span<const platform::TcpListener> listeners, std::span<const std::uint64_t> ours)
{
    bool reached = false;
    for (const auto& listener : listeners) {
        if (std::find(ours.begin(), ours.end(), listener.socket) == ours.end())
            return PortOwner::Foreign;
        reached = reached || reaches_loopback(listener);
    }
    return reached ? PortOwner::Ours : PortOwner::NotYet;
}

std::string owner_trouble_message(OwnerTrouble trouble)
{
    switch (trouble) {
    case OwnerTrouble::Taken:
        return "Der Port des lokalen Servers wurde von einem anderen Programm belegt; der Server wurde "
               "nicht geöffnet";
    case OwnerTrouble::Ended:
        return "Der lokale Server hat sich beim Start beendet (siehe backend.log)";
    case OwnerTrouble::TimedOut:
        return "Der lokale Server nimmt keine Verbindungen an";
    case OwnerTrouble::Unknown:
        return "Es lässt sich nicht prüfen, wem der Port des lokalen Servers gehört";
    case OwnerTrouble::Cancelled:
        break;
    }
    return "Backend ist beschäftigt";
}

std::string owner_trouble_log(OwnerTrouble trouble, std::uint16_t port)
{
    const std::string where = "127.0.0.1:" + std::to_string(port);
    switch (trouble) {
    case OwnerTrouble::Taken:
        return "auf " + where + " lauscht ein anderes Programm als der gestartete Server; er wird beendet";
    case OwnerTrouble::Ended:
        return "der Server auf " + where + " hat sich vor dem Start beendet";
    case OwnerTrouble::TimedOut:
        return "der Server lauscht nicht auf " + where + "; er wird beendet";
    case OwnerTrouble::Unknown:
        return "der Eigentümer von " + where + " ist nicht feststellbar; der Server wird beendet";
    case OwnerTrouble::Cancelled:
        break;
    }
    return "der Start des Servers auf " + where + " wurde abgebrochen";
}

std::chrono::milliseconds listener_look_pause(unsigned look) noexcept
{
    constexpr std::chrono::milliseconds first(5);
    constexpr std::chrono::milliseconds longest(20);
    return look >= 2 ? longest : first * (1 << look);
}

std::expected<void, OwnerTrouble> await_own_listener(Child& server, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled)
{
    for (unsigned look = 0;; look = look < 2 ? look + 1 : look) {
        if (cancelled && cancelled())
            return std::unexpected(OwnerTrouble::Cancelled);
        // The listeners first, then the server's sockets: a socket it makes in between is only
        // found the next time, never taken for someone else's.
        auto listeners = platform::tcp_listeners(port);
        if (!listeners)
            return std::unexpected(OwnerTrouble::Unknown);
        auto ours = platform::open_sockets(server.pid());
        if (!ours)
            return std::unexpected(ours.error() == ESRCH ? ended_trouble(port) : OwnerTrouble::Unknown);
        switch (port_owner(*listeners, *ours)) {
        case PortOwner::Ours:
            return {};
        case PortOwner::Foreign:
            return std::unexpected(OwnerTrouble::Taken);
        case PortOwner::NotYet:
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::unexpected(OwnerTrouble::TimedOut);
        // Waiting on the server's end rather than sleeping: a server that fails says so at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (server.wait_exit_for(std::min(listener_look_pause(look), left)))
            return std::unexpected(ended_trouble(port));
    }
}

}  // namespace vorblin::backend
