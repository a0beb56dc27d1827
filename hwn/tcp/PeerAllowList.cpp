/*
 * Parses the comma-separated allow-from setting into IPv4 and IPv6 address blocks and decides
 * whether a peer address falls inside one of them. Each entry is parsed with inet_pton, gets a
 * prefix length and has its host bits cleared, so matching can compare masked peer bytes directly
 * with the stored bytes. IPv4-mapped IPv6 addresses are turned into plain IPv4 both when entries
 * are parsed and when peers are matched. A list that is not restricted admits every peer.
 */
#include "hwn/tcp/PeerAllowList.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address is in the last 4.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Strips spaces, tabs and line ends from both ends; all-blank text gives an empty string, which
// the list parser skips.
std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

void ClearHostBits(PeerAddressBlock& block)
{
    const int size = block.v6 ? 16 : 4;
    for (int i = 0; i < size; ++i)
    {
        const int bitsKept = block.prefixLength - i * 8;
        if (bitsKept >= 8)
            continue;
        block.bytes[i] = bitsKept <= 0 ? 0 : static_cast<std::uint8_t>(block.bytes[i] & (0xFF << (8 - bitsKept)));
    }
}

bool IsMapped(const std::uint8_t* bytes)
{
    return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// At most three digits, so stoi cannot overflow; leading zeros pass, so for IPv4 "032" gives 32
// but "033" fails the maximum.
bool ParsePrefixLength(const std::string& text, int maximum, int& length)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    length = std::stoi(text);
    return length <= maximum;
}

bool ParseEntry(const std::string& entry, PeerAddressBlock& block)
{
    const auto slash = entry.find('/');
    const std::string address = entry.substr(0, slash);
    block = PeerAddressBlock();
    if (::inet_pton(AF_INET, address.c_str(), block.bytes.data()) == 1)
    {
        block.v6 = false;
        block.prefixLength = 32;
    }
    else if (::inet_pton(AF_INET6, address.c_str(), block.bytes.data()) == 1)
    {
        block.v6 = true;
        block.prefixLength = 128;
    }
    else
        return false;
    if (slash != std::string::npos &&
        !ParsePrefixLength(entry.substr(slash + 1), block.prefixLength, block.prefixLength))
        return false;
    if (block.v6 && IsMapped(block.bytes.data()) && block.prefixLength >= 96)
    {
        // ::ffff:10.1.2.3 is how a dual-stack socket shows an IPv4 peer.
        std::memmove(block.bytes.data(), block.bytes.data() + 12, 4);
        std::memset(block.bytes.data() + 4, 0, 12);
        block.v6 = false;
        block.prefixLength -= 96;
    }
    // BlockContains compares masked peer bytes with these stored bytes, so they must carry no host
    // bits.
    ClearHostBits(block);
    return true;
}

bool BlockContains(const PeerAddressBlock& block, bool v6, const std::uint8_t* bytes)
{
    if (block.v6 != v6)
        return false;
    int bits = block.prefixLength;
    for (int i = 0; bits > 0; ++i, bits -= 8)
    {
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((bytes[i] & mask) != block.bytes[i])
            return false;
    }
    return true;
}

bool Matches(const PeerAllowList& list, bool v6, const std::uint8_t* bytes)
{
    if (!list.restricted)
        return true;
    // A mapped peer is matched as its IPv4 address, against the IPv4 blocks.
    if (v6 && IsMapped(bytes))
    {
        v6 = false;
        bytes += 12;
    }
    for (const PeerAddressBlock& block : list.blocks)
        if (BlockContains(block, v6, bytes))
            return true;
    return false;
}

// A single-host block is printed without a prefix suffix.
std::string BlockText(const PeerAddressBlock& block)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(block.v6 ? AF_INET6 : AF_INET, block.bytes.data(), text, sizeof text);
    const int whole = block.v6 ? 128 : 32;
    return block.prefixLength == whole ? std::string(text)
                                       : std::string(text) + "/" + std::to_string(block.prefixLength);
}
}

PeerAllowList ParsePeerAllowList(const std::string& text, std::vector<std::string>& errors)
{
    PeerAllowList list;
    std::size_t start = 0;
    // The <= lets an entry after the last comma be read; empty entries from doubled or trailing
    // commas are skipped.
    while (start <= text.size())
    {
        const auto comma = text.find(',', start);
        const std::string entry =
            Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (entry.empty())
            continue;
        // Any non-empty entry restricts the list, even one that fails to parse, so a setting made
        // only of bad entries admits no peer.
        list.restricted = true;
        PeerAddressBlock block;
        if (ParseEntry(entry, block))
            list.blocks.push_back(block);
        else
            errors.push_back("\"" + entry + "\" is not an IPv4 or IPv6 address or CIDR block");
    }
    return list;
}

bool IsPeerAllowed(const PeerAllowList& list, const sockaddr* address)
{
    if (!list.restricted)
        return true;
    // When restricted, a missing address or a family other than IPv4 or IPv6 is refused.
    if (!address)
        return false;
    if (address->sa_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return Matches(list, false, reinterpret_cast<const std::uint8_t*>(&v4->sin_addr));
    }
    if (address->sa_family == AF_INET6)
    {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return Matches(list, true, reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr));
    }
    return false;
}

// Takes a bare address without port or brackets; text that inet_pton rejects for both families is
// refused.
bool IsPeerAllowed(const PeerAllowList& list, const std::string& address)
{
    if (!list.restricted)
        return true;
    std::uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1)
        return Matches(list, false, bytes);
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        return Matches(list, true, bytes);
    return false;
}

std::string DescribePeerAllowList(const PeerAllowList& list)
{
    std::string text;
    for (const PeerAddressBlock& block : list.blocks)
        text += (text.empty() ? "" : ", ") + BlockText(block);
    return text;
}

// Mapped IPv6 peers print as plain IPv4 with their port; other IPv6 peers print bracketed, as
// [address]:port.
std::string PeerAddressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address && address->sa_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address && address->sa_family == AF_INET6)
    {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
        const std::string port = std::to_string(ntohs(v6->sin6_port));
        if (IsMapped(bytes))
        {
            ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
            return std::string(text) + ":" + port;
        }
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + port;
    }
    return "an unknown address";
}
