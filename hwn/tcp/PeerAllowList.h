#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

// [HwnTcpService] allow-from: which peers may connect to the HWN port. Pure
// functions, no sockets: parse the setting once, then match each peer.

// One address (a block of one) or CIDR block, IPv4 or IPv6, with the bits past
// the prefix cleared.
struct PeerAddressBlock
{
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 uses the first 4
    int prefixLength = 0;
};

struct PeerAllowList
{
    // False when the setting is empty: every peer may connect, as before the
    // setting existed. True as soon as it names anything, valid or not, so a
    // mistyped entry never opens the port to everyone.
    bool restricted = false;
    std::vector<PeerAddressBlock> blocks;
};

// Parses a comma-separated list such as "10.1.2.3, 192.168.0.0/24, fd00::/8,
// ::1". Blanks around entries are ignored. An entry that is not an address or
// block is left out and described in `errors`; an IPv4-mapped IPv6 entry
// (::ffff:10.1.2.3) counts as the IPv4 one.
PeerAllowList ParsePeerAllowList(const std::string& text, std::vector<std::string>& errors);

// Whether a peer at `address` (AF_INET or AF_INET6; an IPv4-mapped IPv6
// address is matched as IPv4) may connect.
bool IsPeerAllowed(const PeerAllowList& list, const sockaddr* address);
// The same for an address in text form ("10.1.2.3", "fd00::5"); false for text
// that is not an address (unless the list is not restricted).
bool IsPeerAllowed(const PeerAllowList& list, const std::string& address);

// The list as the log shows it: "10.1.2.3, 192.168.0.0/24", or "" for none.
std::string DescribePeerAllowList(const PeerAllowList& list);

// "10.1.2.3:51234" or "[fd00::5]:51234" (IPv4-mapped addresses as IPv4).
std::string PeerAddressText(const sockaddr* address);
