#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// HWN frames are UTF-8 JSON text followed by the 20-byte end marker
// "<_HWN_HWA_DATA_EOF_>"; no length, no start marker. These helpers do the
// byte work without any socket, so the connection only appends, loops and closes.

inline constexpr std::string_view kHwnTcpEndMarker = "<_HWN_HWA_DATA_EOF_>";

// The complete frames at the front of a receive buffer.
struct HwnTcpFrames
{
    // The text of each complete frame, in order, each cut at its first NUL byte.
    std::vector<std::string> frames;
    // Bytes used by those frames and their markers; the rest of the buffer is
    // the beginning of the next frame.
    std::size_t consumed = 0;
};

// Cuts every complete frame out of `buffer`. A frame ends at the first place
// where the marker's last byte arrives, wherever that is (inside a JSON string
// too). `scanned` is the buffer's length at the previous call, when it held no
// complete frame; bytes before it are not searched again, so a long frame that
// trickles in costs linear time. Pass 0 to search everything.
HwnTcpFrames SplitHwnTcpFrames(std::string_view buffer, std::size_t scanned = 0);

// The wire form of one message: `text` followed by the end marker.
std::string FrameHwnTcpMessage(std::string_view text);
