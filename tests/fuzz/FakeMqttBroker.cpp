/*
 * Plays the broker side of one MQTT connection on a loopback port the kernel picks. Serve accepts
 * a waiting client in place of the old one, drains every readable byte into m_input without
 * blocking, then HandlePackets cuts whole packets off the front: it answers CONNECT, SUBSCRIBE and
 * PINGREQ and counts PUBLISH. Answers and Publish go through SendAll. Any read or send failure
 * calls Drop, which clears the buffered bytes and the acknowledgement so that the next client
 * starts fresh.
 */
#include "tests/fuzz/FakeMqttBroker.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr unsigned char kConnect = 0x10;
constexpr unsigned char kConnack = 0x20;
constexpr unsigned char kPublish = 0x30;
constexpr unsigned char kSubscribe = 0x80;
constexpr unsigned char kSuback = 0x90;
constexpr unsigned char kGrantedQos = 1;
constexpr unsigned char kPingreq = 0xC0;
constexpr unsigned char kPingresp = 0xD0;
constexpr int kSendPollMs = 1000;

// MQTT's variable-length "remaining length".
std::string RemainingLength(std::size_t length)
{
    std::string bytes;
    do
    {
        // Seven bits per byte, least significant first, with the high bit set while more bytes
        // follow: 321 gives 0xC1 (65 plus continuation), then 0x02; the do-while makes 0 a single
        // 0x00 byte.
        unsigned char digit = static_cast<unsigned char>(length % 128);
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        bytes += static_cast<char>(digit);
    } while (length > 0);
    return bytes;
}
}

CFakeMqttBroker::CFakeMqttBroker()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back; if any step
    // fails, m_port stays 0.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    ::fcntl(m_listener, F_SETFL, O_NONBLOCK);
    m_port = ntohs(address.sin_port);
}

CFakeMqttBroker::~CFakeMqttBroker()
{
    Drop();
    if (m_listener >= 0)
        ::close(m_listener);
}

void CFakeMqttBroker::Drop()
{
    if (m_client >= 0)
        ::close(m_client);
    m_client = -1;
    m_acknowledged = false;
    m_input.clear();
}

bool CFakeMqttBroker::Serve()
{
    // A new connection replaces the old one: the client reconnected.
    const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0)
    {
        Drop();
        m_client = accepted;
        // Without it a message sent after one that got no answer waits for
        // the client's delayed acknowledgement.
        const int on = 1;
        ::setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (m_client < 0)
        return false;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = ::read(m_client, buffer, sizeof buffer);
        if (count > 0)
        {
            m_input.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        // A read of 0 means the client closed; any error other than EAGAIN or EINTR drops it too,
        // while EINTR just reads again.
        if (count == 0 || (errno != EAGAIN && errno != EINTR))
        {
            Drop();
            return false;
        }
        if (errno == EAGAIN)
            break;
    }
    HandlePackets();
    return m_client >= 0 && m_acknowledged;
}

void CFakeMqttBroker::HandlePackets()
{
    for (;;)
    {
        // Fixed header: type byte, then 1 to 4 length bytes.
        std::size_t length = 0;
        std::size_t multiplier = 1;
        std::size_t pos = 1;
        bool complete = false;
        // At most four length bytes are read: 0x30 0x85 0x01 gives 5 + 1*128 = 133 with the body
        // at offset 3.
        while (pos < m_input.size() && pos <= 4)
        {
            const auto digit = static_cast<unsigned char>(m_input[pos++]);
            length += (digit & 0x7F) * multiplier;
            multiplier *= 128;
            if ((digit & 0x80) == 0)
            {
                complete = true;
                break;
            }
        }
        // A header or body that is still partial stays in m_input until a later Serve appends the
        // rest.
        if (!complete || m_input.size() < pos + length)
            return;
        // Only the type nibble counts, so SUBSCRIBE's required flags (0x82) still match
        // kSubscribe.
        const auto type = static_cast<unsigned char>(m_input[0] & 0xF0);
        const std::string body = m_input.substr(pos, length);
        m_input.erase(0, pos + length);
        if (type == kSubscribe && body.size() >= 2)
            SendAll(std::string{static_cast<char>(kSuback), 3, body[0], body[1], static_cast<char>(kGrantedQos)});
        else if (type == kConnect)
            m_acknowledged = SendAll(std::string{static_cast<char>(kConnack), 2, 0, 0});
        else if (type == kPingreq)
            SendAll(std::string{static_cast<char>(kPingresp), 0});
        else if (type == kPublish)
            ++m_publishesReceived;
    }
}

bool CFakeMqttBroker::SendAll(const std::string& bytes)
{
    std::size_t sent = 0;
    while (m_client >= 0 && sent < bytes.size())
    {
        const ssize_t count = ::send(m_client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0)
        {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // Waits up to kSendPollMs for room; a timeout or poll error falls through and drops the
        // client.
        if (count < 0 && errno == EAGAIN)
        {
            pollfd entry{m_client, POLLOUT, 0};
            if (::poll(&entry, 1, kSendPollMs) > 0)
                continue;
        }
        Drop();
        return false;
    }
    // False when there was no client at all, since the loop is then skipped.
    return m_client >= 0;
}

bool CFakeMqttBroker::Publish(const std::string& topic, const std::string& payload)
{
    std::string body;
    // Two-byte big-endian topic length; at QoS 0 no packet identifier follows the topic.
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xFF);
    body += topic;
    body += payload;
    std::string packet(1, static_cast<char>(kPublish));
    packet += RemainingLength(body.size());
    packet += body;
    return SendAll(packet);
}
